// The backup command: every master's node archive into one time-stamped directory, then the etcd
// snapshot and the restore archive built from them.
#pragma once

#include <string>
#include <string_view>

#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::config {
struct ClusterConfig;
}  // namespace corvane::config
namespace corvane::exec {
struct SshConfig;
}  // namespace corvane::exec

namespace corvane::recovery {

// The local etcd member's snapshot, before the etcd backup script packs it.
inline constexpr std::string_view kBackupSnapshot = "/var/lib/etcd/etcd-snap.db";

// Makes "<location>/fulldir-<seconds>" (seconds from utils::Now) with mode 0700, missing parents
// included (0700 too). The directory is always new: when the name is taken, "-1", "-2", ... is added
// after the seconds. Returns its path; fails with "mkdir <path>: <text>".
Result<std::string> makeBackupDir(const std::string& location);

// Prints "Backup  <location>" (two spaces), then: hooks.newEtcdAPI, hooks.checkSanity,
// createEtcdClustersFile, the backup directory (makeBackupDir), for every node of config.Nodes in order
// "Performing backup on <node>" and "backup.sh <dir>" (this machine through Run, others through
// RemoteExecV2 on "<node>:22" with shell-quoted words), the snapshot into kBackupSnapshot,
// "etcd-backup.sh <dir>" (its output lines printed; it leaves the archive at "<dir>.tar.part"), and last
// the check that the archive holds one node archive of every master and a sound snapshot
// (CheckBackupArchive), after which it is renamed to "<dir>.tar". Stops at the first failure and returns
// its error, after logging "local backup.sh failed <error>" (outputs printed), "Backup operation failed
// at node <node> <error>" (outputs and "Backup operation failed at node <node>" printed), "etcd-backup.sh
// error: [<out>] [<err>] [<error>]" or "rename <from> <to>: <text>". A backup that fails leaves nothing
// at "<dir>.tar"; an archive the check refused stays at "<dir>.tar.part".
Status handleBackup(const std::string& location, std::string_view supportDir, std::string_view runDir,
                    const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks);

}  // namespace corvane::recovery
