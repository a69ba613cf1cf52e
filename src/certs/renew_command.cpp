/*
 * Drives the cluster-wide certificate renewal from one master. HandleCertsRenew reads the cluster
 * description, builds the SSH settings and hands RenewCluster a RenewSteps made by
 * ProductRenewSteps. RenewCluster only calls the three step functions, so the order it keeps does
 * not depend on where a step runs: leftovers finished on every master, then the backup, then
 * files, restart and a health wait per master. A step for this machine's own address runs in this
 * process, and any other master runs the installed binary over SSH, with its [INFO] lines echoed
 * here.
 */
#include "certs/renew_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "certs/node_renew.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "config/node_layout.hpp"
#include "paths.hpp"
#include "recovery/dr_command.hpp"
#include "recovery/dr_hooks.hpp"
#include "recovery/health_check.hpp"
#include "upgrade/health.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::certs {
namespace {

// The masters in the description's order, each once.
std::vector<std::string> Masters(const config::ClusterConfig& config) {
  // Later duplicates in config.Nodes are dropped and first positions kept, so {a, b, a} gives {a,
  // b} and no master is renewed twice in one run.
  std::vector<std::string> out;
  for (const std::string& n : config.Nodes) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// Every failure after the backup goes through here, so the message names the master reached and
// tells the operator that rerunning resumes.
Error Stopped(const std::string& node, const Error& e) {
  return Error(fmt::format("certs renew stopped at {}: {}; run the same command again to complete the renewal", node,
                           e.text()));
}

}  // namespace

Status RunRemoteNodeStep(const exec::SshConfig& ssh, const std::string& node, std::string_view step) {
  // The step is appended straight after the option text, so the remote command is the installed
  // binary, "certs", then the option immediately followed by the step name.
  const std::string command = fmt::format("{} certs {}{}", paths::kInstalledBinary, kNodeRenewOption, step);
  exec::RemoteOutput out = exec::RemoteExecV2(ssh, node + ":22", command);
  // Both the exec error and the trimmed remote stderr go into the message.
  if (!out.ok()) {
    return Fail(fmt::format("{} on {}: {} {}", command, node, out.error->text(), utils::TrimSpace(out.Stderr)));
  }
  // Only lines starting with "[INFO] " are relayed, each with its line end restored; any other
  // remote output is dropped.
  for (const std::string& line : utils::Split(out.Stdout, "\n")) {
    if (utils::HasPrefix(line, "[INFO] ")) olog::Out(line + "\n");
  }
  return Ok();
}

RenewSteps ProductRenewSteps(const config::ClusterConfig& config, const exec::SshConfig& ssh) {
  RenewSteps steps;
  steps.backup = [](const std::string& location) {
    const config::NodeLayout node;
    return recovery::HandleDR({"backup", location}, node.runDir, node.supportDir);
  };
  // config and ssh are captured by reference, so the returned steps must not outlive those
  // arguments; HandleCertsRenew keeps both alive for the whole RenewCluster call.
  steps.node_step = [&config, &ssh](const std::string& node, std::string_view step) -> Status {
    if (node != config.MyIp) return RunRemoteNodeStep(ssh, node, step);
    // Locally, any step other than kFilesStep is run as the restart step.
    if (step == kFilesStep) return RenewNodeFiles(config, NodeLayout(), utils::Now());
    return RestartNode(config, NodeLayout(), ProductNodeHost(config));
  };
  steps.cluster_healthy = [&config, &ssh]() -> Status {
    // The etcd check comes first so that members which stopped answering are named, as in "etcd
    // members that do not answer: a b", before the cluster-wide wait.
    TRY_ASSIGN(std::vector<std::string> failed, recovery::etcdHealthCheckV2(config, ssh, recovery::ProductDrHooks()));
    if (!failed.empty()) return Fail("etcd members that do not answer: " + utils::Join(failed, " "));
    return upgrade::waitUntilClusterIsHealthy(config);
  };
  return steps;
}

Status RenewCluster(const config::ClusterConfig& config, const std::string& location, const RenewSteps& steps) {
  const std::vector<std::string> masters = Masters(config);
  // A renewal a stopped run left behind is completed first: a master with its pods held out would
  // make the backup's pod count fail, and its files would otherwise be renewed on top of a half switch.
  for (const std::string& node : masters) {
    // A failure here returns before the backup, so no files step has run in this invocation.
    if (Status st = steps.node_step(node, kRestartStep); !st) return Fail(Stopped(node, st.error()));
  }
  olog::Out(fmt::format("[INFO] Backing up every master into {} before any certificate changes\n", location));
  // A failing backup returns before any files step, which is why its message can say that no
  // certificate was renewed.
  if (Status st = steps.backup(location); !st) {
    return Fail(fmt::format("the backup into {} failed; no certificate was renewed: {}", location, st.error().text()));
  }
  for (const std::string& node : masters) {
    olog::Out(fmt::format("[INFO] Renewing the certificates of {}\n", node));
    // Files come before restart on each master, and the next master starts only after
    // cluster_healthy passes, so only one master is mid-renewal at a time.
    for (std::string_view step : {kFilesStep, kRestartStep}) {
      if (Status st = steps.node_step(node, step); !st) return Fail(Stopped(node, st.error()));
    }
    olog::Out(fmt::format("[INFO] {}: waiting until every etcd member answers and the cluster runs its pods\n", node));
    if (Status st = steps.cluster_healthy(); !st) return Fail(Stopped(node, st.error()));
  }
  olog::Out("[SUCCESS] Renewed the certificates of every master\n");
  return Ok();
}

Status HandleCertsRenew(const std::vector<std::string>& words) {
  if (words.size() != 1) return Fail("certs renew needs one backup location");
  TRY_ASSIGN(config::ClusterConfig config, config::ReadHaConfigYaml(config::NodeLayout().description()));
  exec::SshConfig ssh;
  // SSH settings are built only when the description has several masters; otherwise
  // default-constructed settings are passed.
  if (!config.SingleMaster) {
    TRY_ASSIGN(ssh, exec::CreateSSH(config.PrivateKey, config.User));
  }
  Status st = RenewCluster(config, words[0], ProductRenewSteps(config, ssh));
  // The error is logged here as well as returned to the caller.
  if (!st) olog::Log(st.error().text());
  return st;
}

}  // namespace corvane::certs
