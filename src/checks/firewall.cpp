/*
 * Builds FirewallPort values for the ports a role needs, querying firewalld for each port's state
 * as it is created, and opens the closed ones. The tool is chosen per port from the firewalld
 * unit: firewall-cmd with --permanent when firewalld is active, firewall-offline-cmd otherwise.
 * fireWallPorts supplies the lists, GetPorts splits and queries them, and OpenPorts applies
 * OpenPort to each.
 */
#include "checks/firewall.hpp"

#include <fmt/format.h>

#include "checks/systemd.hpp"
#include "console/log.hpp"
#include "exec/runner.hpp"
#include "util/strings.hpp"

namespace corvane::checks {

// There are no "master" or "worker" keys; GetPorts gives those roles the client entries.
const std::map<std::string, std::string> fireWallPorts = {
    {"client", "10255/tcp,10250/tcp,8472/udp"},
    {"ha-master", "2379-2380/tcp,10251/tcp,10252/tcp,8472/udp"},
    {"ipvs", "443/tcp,53/tcp,53/udp,8080/tcp,6379/tcp"},
};

namespace {

// The command text is run without trailing blanks, so an empty extra argument does not reach the tool as
// an empty word.
Status RunOrFail(const std::string& line) {
  const std::string command = utils::TrimSpace(line);
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, command);
  if (r.ok()) return Ok();
  std::string text = fmt::format("Failed cmd: {}, error: {}", command, r.error->text());
  olog::Log(text);
  return Fail(text);
}

}  // namespace

std::optional<FirewallPort> NewFirewallPort(std::string_view port, std::string_view protocol) {
  FirewallPort fp{.Port = std::string(port), .Type = std::string(protocol), .cmd = "firewall-offline-cmd"};
  std::optional<SystemdService> firewalld = NewService("firewalld");
  if (!firewalld) return std::nullopt;
  if (firewalld->IsActive()) {
    fp.cmd = "firewall-cmd";
    fp.arg = "--permanent";
  }
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, fmt::format("{} --query-port={}/{}", fp.cmd, port, protocol));
  // An error with some output still counts, and Open is read from the first line.
  if (r.error && r.out.empty()) return std::nullopt;
  fp.Open = !r.out.empty() && utils::TrimSpace(r.out.front()) == "yes";
  return fp;
}

Status FirewallPort::OpenPort() const {
  if (Open) return Ok();
  // With --permanent the first command changes the saved configuration and the second the running
  // one. With no arg the trailing blank is trimmed and only one command runs.
  TRY_STATUS(RunOrFail(fmt::format("{} --add-port={}/{} {}", cmd, Port, Type, arg)));
  if (!arg.empty()) TRY_STATUS(RunOrFail(fmt::format("{} --add-port={}/{}", cmd, Port, Type)));
  return Ok();
}

std::string FirewallPort::GetFirewallAddPortCommand() const {
  // The running-config command comes first here, the reverse of OpenPort; with an empty arg both
  // lines are the same command.
  return fmt::format("{} --add-port={}/{} \n{} --add-port={}/{} {}", cmd, Port, Type, cmd, Port, Type, arg);
}

Status OpenPorts(const std::vector<FirewallPort>& ports) {
  Status last = Ok();
  for (const FirewallPort& p : ports) {
    if (Status st = p.OpenPort(); !st) last = st;
  }
  return last;
}

std::vector<FirewallPort> GetPorts(std::string_view role) {
  std::string list = fireWallPorts.at("client");
  if (role == "ha-master") {
    // For example, ha-master gives three client entries and then four ha-master ones, seven ports
    // in all.
    list += "," + fireWallPorts.at("ha-master");
  } else if (role == "ipvs") {
    list = fireWallPorts.at("ipvs");
  }
  std::vector<FirewallPort> ports;
  for (const std::string& entry : utils::Split(utils::TrimSpace(list), ",")) {
    std::vector<std::string> pieces = utils::Split(entry, "/");
    // An entry is used only when it splits on "/" into exactly two pieces.
    if (pieces.size() != 2) continue;
    if (auto fp = NewFirewallPort(pieces[0], pieces[1])) ports.push_back(std::move(*fp));
  }
  return ports;
}

}  // namespace corvane::checks
