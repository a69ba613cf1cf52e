/*
 * Validates every node of the cluster description. It first matches the package version across the
 * nodes, then checks one node at a time. The local node runs RunCheck in-process; other nodes run
 * the installed binary's dry-run over SSH. Each node also runs the environment script under
 * assume, the kernel check when CoreDNS is set, and a trial kube-proxy image pull. Wanted is
 * derived the same way for both paths, so local and remote checks cover the same features. Each
 * node yields a verdict text, and RunSanityCheck stops at the first node whose step fails or whose
 * verdict lacks a success marker.
 */
#include "checks/preflight.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "checks/check.hpp"
#include "docker/docker.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "release/rpm.hpp"
#include "util/debug.hpp"
#include "util/strings.hpp"

namespace corvane::checks {
namespace {

constexpr std::string_view kPackage = "corvane";
constexpr std::string_view kSuccessVerdict = "Successfully validated system settings";
constexpr std::string_view kFailureVerdict = "Failed to validate the system settings";
constexpr std::string_view kStatusZero = "status 0";
constexpr std::string_view kEnvCheck = "envcheck.sh";

// The settings the cluster description implies for every node.
struct Wanted {
  bool ipvs = false;
  bool keepalived = false;
};

Wanted wanted(const config::ClusterConfig& c) {
  // ipvs when the proxy mode is "ipvs"; keepalived only for several masters with no load balancer.
  return {.ipvs = c.KproxyMode == "ipvs", .keepalived = !c.SingleMaster && c.LoadBalancer.empty()};
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The value of a shell assignment: "NAME=" alone already sets an empty value, so nothing is written for it.
std::string assignedValue(const std::string& value) { return value.empty() ? value : utils::ShellWord(value); }

std::string kubeProxyPath(const config::ClusterConfig& c) { return "/kube-proxy:" + c.ImageVersion; }

// The local node: the check suite, the environment script, the kernel and the image pull.
Result<std::string> localVerdict(const config::ClusterConfig& c, std::string_view address, bool assume,
                                 std::string_view supportDir) {
  const Wanted w = wanted(c);
  const SystemFeature feature{.Ipvs = w.ipvs, .Keepalived = w.keepalived, .KeepalivedVIP = std::string(address)};
  // RunCheck prints its own findings; only its failure count is kept, for the verdict.
  const int failed = RunCheck(c.SingleMaster ? "master" : "ha-master", c.ApiBindPort, feature, assume, c.SingleMaster);
  olog::Out("\n");

  if (assume) {
    // The script name is appended to supportDir directly, so supportDir must end with a separator.
    // The script runs under /bin/sh, with "ipvs" as its argument when IPVS is wanted.
    std::vector<std::string> args = {std::string(supportDir) + std::string(kEnvCheck)};
    if (w.ipvs) args.emplace_back("ipvs");
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", args);
    if (r.error) {
      olog::Log(fmt::format("local envcheck.sh fail {}", r.error->text()));
      return std::unexpected(*r.error);
    }
  }

  if (c.CoreDNS) {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "uname", {"-r"});
    if (r.error) {
      olog::Log(fmt::format("uname -r fail {} {} {}", utils::FormatList(r.out), utils::FormatList(r.err),
                            r.error->text()));
      return std::unexpected(*r.error);
    }
    // Only the first line of uname's output is checked; no output fails the kernel check.
    if (auto s = CheckKernelVersion(r.out.empty() ? "" : r.out.front()); !s) return std::unexpected(s.error());
  }

  // TryPullImage logs its own failure.
  if (auto s = docker::TryPullImage(c.Image, kubeProxyPath(c)); !s) return std::unexpected(s.error());
  // Script, kernel and pull failures have already returned as errors; the verdict reflects only
  // RunCheck's count.
  return std::string(failed != 0 ? kFailureVerdict : kSuccessVerdict);
}

// Runs one remote step; a failure is logged with the command and both outputs and returned.
Result<std::string> remoteStep(const exec::SshConfig& ssh, const std::string& target, const std::string& command) {
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, target, command);
  if (r.error) {
    olog::Log(fmt::format("{} {} {} {}", command, r.Stdout, r.Stderr, r.error->text()));
    return std::unexpected(*r.error);
  }
  return std::move(r.Stdout);
}

// Another node: its package, its own dry-run, the environment script, the kernel and the image pull.
Result<std::string> remoteVerdict(const config::ClusterConfig& c, const exec::SshConfig& ssh,
                                  const std::string& address, bool assume, std::string_view supportDir) {
  // Every remote step uses port 22 on the node's address.
  const std::string target = address + ":22";
  SystemCheck sc;
  // Only a failed local version read ends here. A missing remote package shows as recorded
  // messages, which are printed before the check ends.
  TRY_STATUS(sc.RemoteCorvaneVersion(ssh, target));
  if (sc.ReturnCode != 0) {
    sc.PrintAllTerminalCmdErrors();
    return Fail("Failed to validate remote corvane version");
  }

  // The verdict is the remote dry-run's standard output, which holds that run's own verdict line.
  TRY_ASSIGN(std::string verdict, remoteStep(ssh, target, remoteDryRunCommand(c, address, assume)));
  if (utils::Debug()) olog::Out(verdict);

  if (assume) {
    // Here the script runs as a command of the remote shell, not through /bin/sh as on the local
    // node.
    std::string command = utils::ShellWord(supportDir) + std::string(kEnvCheck);
    if (wanted(c).ipvs) command += " ipvs";
    // With assume the verdict becomes the script's output instead, so the node passes only if that
    // output contains the success text or "status 0".
    TRY_ASSIGN(verdict, remoteStep(ssh, target, command));
  }

  if (c.CoreDNS) {
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, target, "uname -r");
    if (r.error) {
      olog::Log(fmt::format("uname -r error {} {}", r.Stderr, r.error->text()));
      return std::unexpected(*r.error);
    }
    if (utils::Debug()) olog::Out(r.Stdout);
    // The whole trimmed output is taken as the release.
    if (auto s = CheckKernelVersion(utils::TrimSpace(r.Stdout)); !s) return std::unexpected(s.error());
  }

  olog::Out(verdict.ends_with('\n') ? verdict : verdict + "\n");

  // The pull runs through the installed binary on the node. Its error is only logged, and the
  // returned message names the image tag, the image and the node.
  const std::string pull =
      fmt::format("{} docker trypull {} {}", paths::kInstalledBinary, utils::ShellWord(c.Image),
                  utils::ShellWord(kubeProxyPath(c)));
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, target, pull);
  if (r.error) {
    olog::Log(fmt::format("docker trypull {} {}", c.Image, r.error->text()));
    return Fail(fmt::format("Pulling kube-proxy:{} image failed\nPlease check if image exists or `docker login {}` "
                            "required on node {}\n",
                            c.ImageVersion, c.Image, address));
  }
  return verdict;
}

}  // namespace

std::string remoteDryRunCommand(const config::ClusterConfig& c, std::string_view address, bool assume) {
  const Wanted w = wanted(c);
  // DEBUG and TERM are forwarded to the remote run; an unset or empty variable becomes a bare
  // "NAME=", which sets it empty.
  std::string command =
      fmt::format("DEBUG={} TERM={} ", assignedValue(envValue("DEBUG")), assignedValue(envValue("TERM")));
  command += paths::kInstalledBinary;
  // The node type is always ha-master, whatever SingleMaster says, and the keepalived address
  // passed is the node's own address.
  command += " dry-run ha-master --port=" + utils::ShellWord(c.ApiBindPort);
  command += assume ? " --assume=yes" : " --assume=no";
  if (w.ipvs) command += " ipvs";
  if (w.keepalived) command += " --keepalived=" + utils::ShellWord(address);
  return command;
}

Status RunSanityCheck(const config::ClusterConfig& config, const exec::SshConfig& ssh, bool assume,
                      std::string_view supportDir) {
  // Versions are matched across the nodes before any node is checked.
  TRY_STATUS(release::MatchRemoteVersion(
      kPackage, release::MasterSet{.Nodes = config.Nodes, .MyIp = config.MyIp, .SingleMaster = config.SingleMaster},
      ssh));

  for (const std::string& address : config.Nodes) {
    olog::Msg{.Type = "system", .Reason = fmt::format("Checking {}", address), .Color = "Green"}.Print("INFO");
    // The node whose address equals MyIp is checked in-process; every other node is checked over
    // SSH.
    Result<std::string> verdict = address == config.MyIp ? localVerdict(config, address, assume, supportDir)
                                                         : remoteVerdict(config, ssh, address, assume, supportDir);
    // The first node error ends the run, and later nodes go unchecked.
    if (!verdict) return std::unexpected(verdict.error());
    // A verdict passes when it contains the success text or "status 0" anywhere.
    if (verdict->find(kSuccessVerdict) != std::string::npos || verdict->find(kStatusZero) != std::string::npos) {
      olog::Msg{.Type = "system", .Reason = fmt::format("Successfully validated node {}", address), .Color = "Green"}
          .Print("INFO");
      continue;
    }
    olog::Msg{.Type = "system", .Reason = fmt::format("Node Validation failed. Please fix the environment on {}", address)}
        .Print("ERROR");
    return Fail(fmt::format("Please fix the environment on node: {}", address));
  }
  return Ok();
}

}  // namespace corvane::checks
