/*
 * Tears masters down before anything of the backup is put in place. fullCleanAndStop walks every
 * node in config order, handling this machine locally and each other master over SSH. The
 * single-node functions touch only the failed master. Each logs its failure and returns the first
 * error, leaving later nodes untouched.
 */
#include "recovery/restore_teardown.hpp"

#include <string_view>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "lifecycle/teardown.hpp"
#include "paths.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_steps.hpp"

namespace corvane::recovery {

Status fullCleanAndStop(const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks) {
  for (const std::string& node : config.Nodes) {
    olog::Out(fmt::format("Cleaning up node {}\n", node));
    // This machine is recognised only by an exact match with MyIp; the same host written
    // differently is handled over SSH.
    if (node == config.MyIp) {
      if (Status st = hooks.cleanUp(); !st) {
        olog::Log(st.error().text());
        return st;
      }
      // Each action picks its unit: "stop" goes with kubelet, "restart" with docker, in that
      // order.
      for (const char* action : {"stop", "restart"}) {
        const char* unit = std::string_view(action) == "stop" ? "kubelet" : "docker";
        exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", {action, unit});
        if (!r.ok()) {
          olog::Log(fmt::format("systemctl {} {} failed {}", action, unit, outputs(r)));
          return Fail(*r.error);
        }
      }
      // This machine never gets the remote commands below.
      continue;
    }
    const std::string R = node + ":22";
    for (const std::string& command :
         {std::string(paths::kInstalledBinary) + " down --skip", std::string("systemctl stop kubelet"),
          std::string("systemctl restart docker")}) {
      // remoteStep logs the command, its outputs and "<node>:22"; the first failure ends the walk.
      TRY_STATUS(remoteStep(ssh, R, command));
    }
  }
  return Ok();
}

Status oneNodeLocalCleanUp() {
  if (Status st = lifecycle::KubeadmCleanUp(true); !st) {
    olog::Log(st.error().text());
    return st;
  }
  return Ok();
}

Status oneNodeRemoteDown(const exec::SshConfig& ssh, const std::string& failed) {
  const std::string R = sshTarget(failed);
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, R, fmt::format("{} down --skip", paths::kInstalledBinary));
  if (r.error) {
    olog::Log(fmt::format("remote kubeadm down error  {} {} {} {}", r.Stdout, r.Stderr, R, errorText(r.error)));
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace corvane::recovery
