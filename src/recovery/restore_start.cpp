/*
 * Starts the rebuilt masters once their files are restored, in full-restore and single-node forms,
 * each local or remote. Keepalived is set up first where settingsOf says it is used, except in
 * fullRemoteStart, where restore.sh runs first and "-k" after. awaitRejoinWithLocalTls reads this
 * machine's etcd TLS files, then waits for the failed member to rejoin as one endpoint sees it.
 */
#include "recovery/restore_start.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "etcd/etcdcli.hpp"
#include "exec/ssh.hpp"
#include "lifecycle/keepalived.hpp"
#include "paths.hpp"
#include "recovery/member_rejoin.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_steps.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// The keepalived set-up on this machine (`keepAlived` with the run directory), logged when it fails.
Status startKeepalivedHere(std::string_view runDir, const decltype(DrHooks::keepAlived)& keepAlived) {
  // The failure is logged once here, so both local starts just pass it on.
  if (Status st = keepAlived(runDir); !st) {
    olog::Log(fmt::format("local keepalived failed {}", st.error().text()));
    return st;
  }
  return Ok();
}

}  // namespace

Status fullLocalStart(const config::ClusterConfig& c, std::string_view supportDir, std::string_view runDir,
                      const DrHooks& hooks) {
  // The full start goes through hooks.keepAlived, while oneNodeLocalStart calls
  // lifecycle::KeepAlived directly, so only the full path can be replaced through DrHooks.
  if (settingsOf(c).keepalived) TRY_STATUS(startKeepalivedHere(runDir, hooks.keepAlived));
  // Runs "<supportDir>restore.sh" through /bin/sh with no arguments; supportDir must end in '/'.
  return localScript("restore.sh full failed: ", supportScript(supportDir, "restore.sh"), {});
}

Status fullRemoteStart(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                       std::string_view supportDir) {
  const std::string R = sshTarget(node);
  TRY_STATUS(remoteStep(ssh, R, utils::ShellWord(supportDir) + "restore.sh"));
  // On another master, restore.sh runs before keepalived, the reverse of the local order.
  if (settingsOf(c).keepalived) TRY_STATUS(remoteStep(ssh, R, std::string(paths::kInstalledBinary) + " -k"));
  return Ok();
}

Status oneNodeLocalStart(const config::ClusterConfig& c, std::string_view supportDir, std::string_view runDir) {
  if (settingsOf(c).keepalived) TRY_STATUS(startKeepalivedHere(runDir, lifecycle::KeepAlived));
  olog::Out("restarting docker, kubelet now ... (this will take a while - please be patient)\n");
  // The label has no trailing separator, so the log line reads "restore.sh fail <out> <err>
  // <error>".
  return localScript("restore.sh fail", supportScript(supportDir, "restore.sh"), {});
}

Status oneNodeRemoteStart(const config::ClusterConfig& c, const exec::SshConfig& ssh, std::string_view supportDir,
                          const std::string& failed) {
  const std::string R = sshTarget(failed);
  if (settingsOf(c).keepalived) {
    // Run inline rather than through remoteStep, so the log line says "remote keepalived failed"
    // and names the target.
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, R, fmt::format("{} -k", paths::kInstalledBinary));
    if (r.error) {
      olog::Log(fmt::format("remote keepalived failed:  {} {} {} {}", r.Stdout, r.Stderr, R, errorText(r.error)));
      return Fail(*r.error);
    }
  }

  olog::Out(fmt::format("restarting docker, kubelet at node {} ... (this will take a while - please be patient)\n",
                        failed));
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, R, utils::ShellWord(supportDir) + "restore.sh");
  if (r.error) {
    olog::Log(fmt::format("remote restore.sh failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }
  return Ok();
}

Status awaitRejoinWithLocalTls(const std::string& viewpoint, const std::string& failed) {
  // A missing TLS file fails here, before any dial or wait.
  auto tls = etcd::CheckEtcdTLSFiles();
  if (!tls) return Fail(tls.error());
  return WaitForRejoin(etcd::DialEtcd, *tls, viewpoint, failed);
}

}  // namespace corvane::recovery
