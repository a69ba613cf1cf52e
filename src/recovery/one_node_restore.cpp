/*
 * Drives a single-master restore. After finding the failed master's archive in the unpacked
 * backup, it checks the member name and the CA. It then takes the local path when the failed
 * master is this machine, or the SSH path otherwise. It ends by waiting for the rebuilt etcd
 * member to rejoin. The membership step and the rejoin wait are passed in, and the short overload
 * supplies OneNodeEtcdOps and the local-TLS wait.
 */
#include "recovery/one_node_restore.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "etcd/etcdcli.hpp"
#include "recovery/one_node_check.hpp"
#include "recovery/restore_other_masters.hpp"
#include "recovery/restore_start.hpp"
#include "recovery/restore_steps.hpp"
#include "recovery/restore_teardown.hpp"
#include "recovery/restore_this_master.hpp"
#include "recovery/unpacked_backup.hpp"

namespace corvane::recovery {
namespace {

// The phases of oneNodeRestore once the master's archive was found among the unpacked backup's.
Status restoreFromUnpacked(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                           const std::string& nodeArchive, const std::string& masterDir, std::string_view supportDir,
                           std::string_view runDir, const std::string& failed, const EtcdOpsFn& etcdOps,
                           const RejoinFn& awaitRejoin) {
  // Nothing has been torn down yet when this check fails.
  TRY_ASSIGN(const std::string name, checkedMemberName(config, ssh, failed, nodeArchive, masterDir));
  if (failed == config.MyIp) {
    olog::Out("local restore\n");
    TRY_STATUS(oneNodeLocalCleanUp());
    TRY_STATUS(oneNodeLocalRestore(config, ssh, nodeArchive, supportDir, failed, name));
    TRY_STATUS(oneNodeLocalStart(config, supportDir, runDir));
    // oneNodeLocalRestore has failed already when there is no other master.
    return awaitRejoin(firstOtherMaster(config).value_or("") + ":2379", failed);
  }
  // The failed master gets its node archive in a restore directory of its own, under its restore lock,
  // before anything there is torn down; the directory goes once the member has rejoined.
  RemoteDirs remote{ssh, {}};
  // copy is the archive's path on the failed master, and the remote restore extracts that copy.
  TRY_ASSIGN(const std::string copy, sendNodeArchive(ssh, failed, nodeArchive, remote));
  olog::Out("remote restore\n");
  TRY_STATUS(oneNodeRemoteDown(ssh, failed));
  TRY_STATUS(oneNodeRemoteRestore(config, ssh, copy, supportDir, failed, name, etcdOps));
  TRY_STATUS(oneNodeRemoteStart(config, ssh, supportDir, failed));
  // This machine's member keeps running through a remote restore, so it serves as the viewpoint.
  TRY_STATUS(awaitRejoin(std::string(etcd::kClientEndpoint), failed));
  // Set only after the rejoin, so any earlier failure returns with succeeded still false.
  remote.succeeded = true;
  return Ok();
}

}  // namespace

Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed) {
  // Supplies the real etcd membership step and the rejoin wait on the local member's TLS files.
  return oneNodeRestore(config, ssh, backup, supportDir, runDir, failed, OneNodeEtcdOps, awaitRejoinWithLocalTls);
}

Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed,
                      const EtcdOpsFn& etcdOps, const RejoinFn& awaitRejoin) {
  // find rather than at, so a backup lacking this master's archive gives a logged message instead
  // of an exception.
  const auto nodeArchive = backup.nodeArchives.find(failed);
  if (nodeArchive == backup.nodeArchives.end()) {
    const std::string text = fmt::format("restore file of this node {} is not found in {}", failed, backup.archive);
    olog::Log(text);
    return Fail(text);
  }
  olog::Out("file to be restored from: " + nodeArchive->second + "\n");
  return restoreFromUnpacked(config, ssh, nodeArchive->second, MasterDir(backup, failed), supportDir, runDir, failed,
                             etcdOps, awaitRejoin);
}

}  // namespace corvane::recovery
