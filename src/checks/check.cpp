/*
 * Runs the node check suite. Each SystemCheck method probes one part of the host by running system
 * commands (firewall-cmd, iptables, lsmod, rpm, getenforce) or reading systemd units. Each failure
 * goes through record, which logs it at ERROR, keeps it in TerminalCmdErrors and increments
 * ReturnCode. RunCheck drives one SystemCheck through the methods in a fixed order, then prints
 * every recorded message and a verdict line and returns the count. With assume, the firewall
 * ports, masquerading and the VRRP rule are changed instead of only reported. CheckKernelVersion
 * stands apart, comparing a uname release against a fixed minimum.
 */
#include "checks/check.hpp"

#include <fmt/format.h>

#include <climits>
#include <set>

#include "checks/firewall.hpp"
#include "checks/systemd.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "paths.hpp"
#include "util/debug.hpp"
#include "util/strings.hpp"

namespace corvane::checks {
namespace {

// The multicast group VRRP advertisements go to, and the name iptables lists it under when the address
// resolves; an unresolved listing shows the address itself, which counts as well.
constexpr std::string_view kVrrpGroup = "224.0.0.18";
constexpr std::string_view kVrrpGroupHost = "vrrp.mcast.net";

constexpr std::string_view kFirewallCmd = "firewall-cmd";
constexpr std::string_view kKeepalivedPackage = "keepalived";

// In debug mode: the message at "DEBUG", to the log and to standard output.
void debugMsg(std::string type, std::string reason, std::source_location loc = std::source_location::current()) {
  if (!utils::Debug()) return;
  olog::Msg m{.Type = std::move(type), .Reason = std::move(reason)};
  m.Log("DEBUG", loc);
  m.Print("DEBUG");
}

// False also when the firewalld unit cannot be read at all.
bool firewalldActive() {
  std::optional<SystemdService> fw = NewService("firewalld");
  return fw && fw->IsActive();
}

// Lists stdout, stderr and the error text, with "<nil>" when the result holds no error.
std::string unexpectedResponse(std::string_view command, const exec::CmdResult& r) {
  return fmt::format("Unexpected response from '{}'. {} {} {}", command, utils::FormatList(r.out),
                     utils::FormatList(r.err), r.error ? r.error->text() : "<nil>");
}

void append(std::vector<FirewallPort>& to, std::vector<FirewallPort> from) {
  for (FirewallPort& p : from) to.push_back(std::move(p));
}

}  // namespace

// Every call counts. ReturnCode is the number of recorded messages, not of failed checks, so the
// same failure recorded twice counts twice.
void SystemCheck::record(std::string type, std::string reason, std::optional<std::vector<std::string>> cmds,
                         std::source_location loc) {
  olog::Msg m{.Type = std::move(type), .Reason = std::move(reason), .Cmds = std::move(cmds)};
  // Logged through a copy, so m is stored as built, fix-up commands included.
  olog::Msg(m).Log("ERROR", loc);
  TerminalCmdErrors.push_back(std::move(m));
  ++ReturnCode;
}

void SystemCheck::FirewallRule(int port, bool ipvs, bool assume, bool singleMaster) {
  debugMsg("firewall", "Checking firewall ports");
  if (!firewalldActive()) {
    olog::Msg{
        .Type = "firewall", .Reason = "Skipping Firewall check because firewalld is not active", .Color = "Yellow"}
        .Print("WARNING");
    return;
  }

  std::vector<FirewallPort> ports;
  // A non-zero port marks an API-server node: its own port first, then the role's entries.
  // "master" is treated by GetPorts like any role other than ha-master and ipvs, so it gets the
  // client entries; ha-master gets the client and ha-master entries. Port 0 gets the client
  // entries through "worker". A port whose query failed is left out with no message.
  if (port != 0) {
    if (auto api = NewFirewallPort(std::to_string(port), "tcp")) ports.push_back(std::move(*api));
    append(ports, GetPorts(singleMaster ? "master" : "ha-master"));
  } else {
    append(ports, GetPorts("worker"));
  }
  if (ipvs) append(ports, GetPorts("ipvs"));

  // Open reflects the query made when each port was created.
  std::vector<FirewallPort> closed;
  for (const FirewallPort& p : ports) {
    if (!p.Open) closed.push_back(p);
  }
  if (!closed.empty()) {
    if (assume) {
      // OpenPorts tries every closed port; only the last error reaches this single record.
      if (Status st = OpenPorts(closed); !st) record("firewall", "Failed to open the ports: " + st.error().text());
    } else {
      std::vector<std::string> cmds;
      // Each fix-up text holds two commands on two lines.
      for (const FirewallPort& p : closed) cmds.push_back(p.GetFirewallAddPortCommand());
      record("firewall", "Detected closed ports", std::move(cmds));
    }
  }

  // Masquerade runs whether or not ports were closed. Without assume and with masquerading off, it
  // records its own fix-up and its error is recorded again here, so ReturnCode rises by two.
  if (Status st = Masquerade(assume); !st) record("firewall", "Failed to check masquerade: " + st.error().text());
}

Status SystemCheck::Masquerade(bool assume) {
  if (!firewalldActive()) return Ok();
  exec::CmdResult q = exec::Run(exec::kDefaultTimeout, fmt::format("{} --query-masquerade", kFirewallCmd));
  if (q.out.empty()) return Fail("Failed to query masquerade");
  // Only the first output line is read; any trimmed answer other than "no" counts as on.
  if (utils::TrimSpace(q.out.front()) != "no") return Ok();

  // With --permanent this changes the saved firewalld configuration only, not the running
  // firewall.
  const std::string fix = fmt::format("{} --add-masquerade {}", kFirewallCmd, "--permanent");
  if (assume) {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, fix);
    if (r.ok()) return Ok();
    return Fail("Failed to do --add-masquerade " + r.error->text());
  }
  const std::string reason = "Masquerading is required for flannel to run properly";
  record("firewall", reason, std::vector<std::string>{fix});
  return Fail(reason);
}

void SystemCheck::KernelModule() {
  static const std::vector<std::string> kModules = {"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh", "nf_conntrack_ipv4"};
  debugMsg("kernelModules", "checking kernel modules");
  if (utils::Debug())
    olog::Out(fmt::format("[DEBUG kernelModules] Checking kernal modules: {}\n", utils::Join(kModules, ", ")));

  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "lsmod");
  if (!r.ok()) {
    record("kernelModules", unexpectedResponse("lsmod", r));
    return;
  }
  std::set<std::string> loaded;
  // The module name is the first word of each line. lsmod's header line adds "Module", which
  // matches nothing in kModules.
  for (const std::string& line : r.out) loaded.insert(line.substr(0, line.find(' ')));
  // Each missing module is its own record with its own modprobe fix-up.
  for (const std::string& m : kModules) {
    if (!loaded.contains(m)) {
      record("kernelModules", fmt::format("Module {} is not loaded", m), std::vector<std::string>{"modprobe " + m});
    }
  }
  debugMsg("kernelModules", "Check passed");
}

Status SystemCheck::KeepalivedRule(std::string_view address, bool assume) {
  if (!firewalldActive()) return Ok();
  // A chain counts as holding the rule when its listing, joined into one string, names the VRRP
  // group (host name or address) and also contains "vrrp" and "ACCEPT" anywhere in that chain. A
  // failed iptables run gives an empty listing, so the next chain or the rule set-up follows.
  for (std::string_view chain : {"OUTPUT_direct", "INPUT_direct"}) {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "iptables", {"-L", std::string(chain)});
    const std::string listing = utils::Join(r.out, " ");
    const bool group =
        listing.find(kVrrpGroupHost) != std::string::npos || listing.find(kVrrpGroup) != std::string::npos;
    if (group && listing.find("vrrp") != std::string::npos && listing.find("ACCEPT") != std::string::npos) return Ok();
  }

  // The interface is the one carrying address; without it no rule can be added or suggested.
  Result<std::string> iface = net::findInterface(address);
  if (!iface) {
    olog::Log(iface.error().text());
    return Fail(iface.error());
  }
  const std::vector<std::string> in = {"--direct",   "--add-rule",     "ipv4", "filter",        "INPUT",
                                       "0",          "--in-interface", *iface, "--destination", std::string(kVrrpGroup),
                                       "--protocol", "vrrp",           "-j",   "ACCEPT"};
  // The OUTPUT rule differs from the INPUT rule only at index 4 (the chain) and index 6 (the
  // interface option).
  std::vector<std::string> out = in;
  out[4] = "OUTPUT";
  out[6] = "--out-interface";
  // Each rule goes in twice: as is for the running firewall, and with --permanent in front for the
  // saved configuration.
  std::vector<std::string> in_perm = in, out_perm = out;
  in_perm.insert(in_perm.begin(), "--permanent");
  out_perm.insert(out_perm.begin(), "--permanent");
  const std::vector<std::vector<std::string>> rules = {in, out, in_perm, out_perm};

  if (assume) {
    // Rules run in the order in, out, permanent in, permanent out. The first failure returns and
    // leaves the earlier rules in place.
    for (const auto& args : rules) {
      exec::CmdResult r = exec::Run(exec::kDefaultTimeout, kFirewallCmd, args);
      if (!r.ok()) {
        olog::Log(fmt::format("{} {} {}", r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
        return Fail(*r.error);
      }
    }
    return Ok();
  }
  std::vector<std::string> cmds;
  for (const auto& args : rules) cmds.push_back(std::string(kFirewallCmd) + " " + utils::Join(args, " "));
  // RunCheck records this method's error again, so a missing rule without assume counts twice.
  record("iptables", "keepalived requires the following iptables rule to be set", std::move(cmds));
  return Fail("Missing iptables rule for keepalived");
}

void SystemCheck::KeepalivedPackage() {
  debugMsg("keepalived", "checking that keepalived is installed");
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "rpm", {"-q", std::string(kKeepalivedPackage)});
  // Only rpm's exit result counts; its output is read just for the log.
  if (r.ok()) return;
  olog::Log(fmt::format("rpm -q {}: {} {} {}", kKeepalivedPackage, utils::FormatList(r.out), utils::FormatList(r.err),
                        r.error->text()));
  record("keepalived", "keepalived is not installed; it is required to hold the virtual IP address",
         std::vector<std::string>{fmt::format("yum install -y {}", kKeepalivedPackage)});
}

void SystemCheck::Selinux() {
  debugMsg("selinux", "checking selinux mode is Permissive");
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "getenforce");
  if (!r.ok()) {
    record("selinux", unexpectedResponse("getenforce", r));
    return;
  }
  // Only an answer containing "Enforcing" is recorded; Permissive, Disabled or empty output pass.
  if (!r.out.empty() && r.out.front().find("Enforcing") != std::string::npos) {
    record("selinux",
           "Permissive mode is required to allow containers to access the host file system, which is required by "
           "pod networks",
           std::vector<std::string>{"setenforce 0"});
  }
}

void SystemCheck::Firewalld(bool /*assume*/) {
  std::optional<SystemdService> fw = NewService("firewalld");
  // An unreadable unit or an inactive firewalld passes; only a unit that is active but not running
  // is recorded.
  if (fw && fw->IsActive() && !fw->IsRunning()) {
    record("firewalld", "Firewalld seems in failed state", std::vector<std::string>{"systemctl restart firewalld"});
  }
}

void SystemCheck::Dockerd(bool /*assume*/) {
  std::optional<SystemdService> docker = NewService("docker");
  // An unreadable docker unit is reported like an inactive one.
  if (!docker || !docker->IsActive()) {
    record("docker", "Failed to get status of the docker", std::vector<std::string>{"systemctl restart docker"});
  } else if (!docker->IsEnabled()) {
    record("docker", "Docker is disabled in the system", std::vector<std::string>{"systemctl enable docker"});
  }
}

void SystemCheck::FixEnvExtra(const SystemFeature& feature) {
  struct Step {
    std::string program;
    std::vector<std::string> args;
    std::string shown;  // the command as the failure message names it
  };
  // The program is run with its argument list; shown is only the text used in the failure message.
  std::vector<Step> steps = {
      {std::string(paths::kIptablesBinary), {"-P", "FORWARD", "ACCEPT"}, "/sbin/iptables -P FORWARD ACCEPT"},
      {std::string(paths::kSysctlBinary),
       {"-p", std::string(paths::kSysctlK8sConf)},
       "/sbin/sysctl -p /etc/sysctl.d/k8s.conf"},
  };
  if (feature.Keepalived) {
    // This step runs "sysctl" by name rather than through paths::kSysctlBinary.
    steps.push_back({"sysctl", {"-w", "net.ipv4.ip_nonlocal_bind=1"}, "/sbin/sysctl -w net.ipv4.ip_nonlocal_bind=1"});
  }
  // Every step runs even after an earlier failure, and each failure is its own record. These steps
  // change the host whatever assume says.
  for (const Step& s : steps) {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, s.program, s.args);
    if (!r.ok()) record("system", fmt::format("failed to run '{}'. {}", s.shown, r.error->text()));
  }
}

void SystemCheck::PrintAllTerminalCmdErrors() {
  for (const olog::Msg& m : TerminalCmdErrors) olog::Msg(m).Print("ERROR");
}

int RunCheck(std::string_view nodeType, std::string_view port, const SystemFeature& feature, bool assume,
             bool singleMaster) {
  SystemCheck sc;
  int api_port = 0;
  if (nodeType == "ha-master" || nodeType == "master") {
    long long v = 0;
    // The API port matters only for master types. A port text that does not parse leaves 0, so
    // such a node is checked with the worker ports. "client" and "worker" always get 0.
    if (utils::ParseInt(port, v) && v > INT_MIN && v <= INT_MAX) api_port = static_cast<int>(v);
  }
  // Every check records into the same sc, and nothing but debug lines and the firewalld warning is
  // printed before PrintAllTerminalCmdErrors.
  sc.FirewallRule(api_port, feature.Ipvs, assume, singleMaster);
  if (feature.Ipvs) sc.KernelModule();
  if (feature.Keepalived) {
    sc.KeepalivedPackage();
    if (Status st = sc.KeepalivedRule(feature.KeepalivedVIP, assume); !st) {
      sc.record("iptables", "Failed to check keepalived iptables rule: " + st.error().text());
    }
  }
  sc.Selinux();
  sc.Firewalld(assume);
  sc.Dockerd(assume);
  sc.FixEnvExtra(feature);
  sc.PrintAllTerminalCmdErrors();
  // RunSanityCheck looks for the success line's text in a remote node's dry-run output.
  if (sc.ReturnCode != 0) {
    olog::Out(
        fmt::format("[ERROR] Failed to validate system settings for Node Type: {}, assume: {}\n", nodeType, assume));
  } else {
    olog::Out(fmt::format("[INFO] Successfully validated system settings for Node Type: {}\n", nodeType));
  }
  return sc.ReturnCode;
}

Status CheckKernelVersion(std::string_view release) {
  debugMsg("kernelVersion", "checking kernel version");
  // Logs the message at ERROR and returns its ERROR text as the error.
  auto fail = [](std::string reason) -> Status {
    olog::Msg m{.Type = "kernelVersion", .Reason = std::move(reason)};
    olog::Msg(m).Log("ERROR");
    return Fail(Error(m.Get("ERROR")));
  };

  // Everything from the first '-' on is dropped, and the rest is split on dots.
  const std::string base(release.substr(0, release.find('-')));
  const std::vector<std::string> pieces = utils::Split(base, ".");
  if (pieces.size() < 2) {
    return fail(
        fmt::format("failed to parse kernel version: {}, {}", base, "expected at least a major and a minor number"));
  }
  long long got[3] = {0, 0, 0};
  // Only the first three pieces are parsed; missing ones stay 0 and further pieces are ignored
  // unread.
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    if (!utils::ParseInt(pieces[i], got[i])) {
      return fail(fmt::format("failed to parse kernel version: {}, {}", pieces[i],
                              fmt::format("parsing {}: invalid syntax", utils::Quote(pieces[i]))));
    }
  }
  constexpr long long kMinimum[3] = {4, 14, 35};
  // Pieces are compared from the major number, and the first piece that differs decides. "5.4"
  // passes at the major number and "4.14.34" fails at the third. "4.14" fails because its missing
  // third piece is 0, and "4.14.35-x" passes with all pieces equal.
  for (size_t i = 0; i < 3; ++i) {
    if (got[i] > kMinimum[i]) return Ok();
    if (got[i] < kMinimum[i]) return fail("minimum kernel version required for CoreDNS is 4.14.35 (TVLK5)");
  }
  return Ok();
}

}  // namespace corvane::checks
