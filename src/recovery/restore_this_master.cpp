/*
 * Puts back the files and etcd member of the master this runs on, in two flows that end in the
 * same node check. fullLocalRestore extracts this node's archive from an already unpacked backup
 * and restores etcd from its snapshot through the hooks. oneNodeLocalRestore extracts, pulls
 * kube-proxy, has a healthy master run restoreEtcd for this member over SSH, and rewrites the etcd
 * manifests with the cluster string that master prints. Both finish in checkThisNode, which runs
 * envcheck.sh first and the check suite only if it passed.
 */
#include "recovery/restore_this_master.hpp"

#include <optional>

#include <fmt/format.h>

#include "checks/check.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "docker/docker.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/etcd_manifest.hpp"
#include "recovery/member_readd.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_steps.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// "envcheck.sh", then the node check suite with fix-ups (runCheck); `vip` is this master's address, the
// keepalived VIP of the check when keepalived is used.
Status checkThisNode(const config::ClusterConfig& c, const RestoreSettings& s, const std::string& vip,
                     std::string_view supportDir, const decltype(DrHooks::runCheck)& runCheck) {
  // The settings' ipvs word is the script's only argument; a failing script stops here, before the
  // check suite runs.
  exec::CmdResult env = exec::Run(exec::kDefaultTimeout, "/bin/sh", {supportScript(supportDir, "envcheck.sh"), s.ipvsWord});
  if (!env.ok()) {
    olog::Log(fmt::format("local envcheck.sh fail {}", errorText(env.error)));
    return Fail(*env.error);
  }
  // With keepalived off the VIP stays empty, whatever address the caller passed.
  const checks::SystemFeature feature{
      .Ipvs = s.ipvs, .Keepalived = s.keepalived, .KeepalivedVIP = s.keepalived ? vip : std::string()};
  // Any nonzero result counts as failure; its own detail is not carried into the returned error.
  if (runCheck(s.mode, c.ApiBindPort, feature, true, c.SingleMaster) != 0) {
    const std::string text = "Failed local environment check";
    olog::Log(text);
    return Fail(text);
  }
  return Ok();
}

}  // namespace

Status fullLocalRestore(const config::ClusterConfig& c, const std::string& node, const UnpackedBackup& backup,
                        std::string_view supportDir, const DrHooks& hooks) {
  // at() throws std::out_of_range when the backup holds no archive for this node, so its presence
  // must be established before this call.
  TRY_STATUS(localScript("local extract.sh failed: ", supportScript(supportDir, "extract.sh"),
                         {backup.nodeArchives.at(node)}));
  if (Status st = hooks.etcdFullRestore(node, backup.snapshot); !st) {
    olog::Log(st.error().text());
    return st;
  }
  // The node's own address is what the check receives as its keepalived VIP.
  return checkThisNode(c, settingsOf(c), node, supportDir, hooks.runCheck);
}

Status oneNodeLocalRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                           std::string_view supportDir, const std::string& failed, const std::string& name) {
  TRY_STATUS(localScript("local extract.sh failed: ", supportScript(supportDir, "extract.sh"), {archive}));

  // The image is pulled before any remote step, so a registry failure leaves the other masters
  // untouched.
  if (Status st = docker::TryPullImage(c.Image, "/kube-proxy:" + c.ImageVersion); !st) {
    olog::Log(st.error().text());
    return st;
  }

  // Both names are shell-quoted because the line is run by a remote shell on another master.
  const std::string command =
      fmt::format("{} restoreEtcd {} {}", paths::kInstalledBinary, utils::ShellWord(name), utils::ShellWord(failed));
  olog::Out(command + "\n");
  const std::optional<std::string> healthy = firstOtherMaster(c);
  if (!healthy) {
    const std::string text = "no other master to run restoreEtcd on";
    olog::Log(text);
    return Fail(text);
  }
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, sshTarget(*healthy), command);
  if (r.error) {
    olog::Log(fmt::format("remoteEtcd command failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }
  auto cluster = lastCompleteLine(r.Stdout, *healthy);
  if (!cluster) {
    olog::Log(cluster.error().text());
    return Fail(cluster.error());
  }

  // The node count is passed with the cluster string.
  if (Status st = FixEtcdManifests(*cluster, c.Nodes.size()); !st) {
    olog::Log(st.error().text());
    return st;
  }

  // Unlike the full restore, this flow calls checks::RunCheck directly rather than through hooks,
  // with `failed` as the VIP address.
  return checkThisNode(c, settingsOf(c), failed, supportDir, checks::RunCheck);
}

}  // namespace corvane::recovery
