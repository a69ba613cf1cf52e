// The backup command: every master's node archive into one time-stamped directory, then the etcd
// snapshot and the restore archive built from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The local etcd member's snapshot, before the etcd backup script packs it.
inline constexpr std::string_view kBackupSnapshot = "/var/lib/etcd/etcd-snap.db";

struct BackupOptions {
  bool trial = true;  // the verification's trial restore of the snapshot ("--no-verify" turns it off)
  // "--keep=N": after a verified backup, the location keeps the newest N verified archives
  // (PruneBackups); none: nothing is removed.
  std::optional<int> keep;
};

// Makes "<location>/fulldir-<seconds>" (seconds from utils::Now) with mode 0700, missing parents
// included (0700 too). The directory is always new: when the name is taken, "-1", "-2", ... is added
// after the seconds. Returns its path; fails with "mkdir <path>: <text>".
Result<std::string> makeBackupDir(const std::string& location);

// Prints "Backup  <location>" (two spaces), then: hooks.newEtcdAPI, hooks.checkSanity,
// createEtcdClustersFile, the backup directory (makeBackupDir), for every node of config.Nodes in order
// "Performing backup on <node>" and "backup.sh <dir> <address>" (this machine, config.MyIp, through Run,
// others, the node, through RemoteExecV2 on "<node>:22" with shell-quoted words), the snapshot into kBackupSnapshot with the
// member's facts (EtcdSnapshotWithFacts), the manifest "<dir>/manifest.json" (writeBackupManifest),
// "etcd-backup.sh <dir>" (its output lines printed; it leaves the archive, manifest last, at
// "<dir>.tar.part"), the check that the archive holds one node archive of every master and a sound
// snapshot (CheckBackupArchive), and last the verification (VerifyBackup on the check's read of the
// archive, with hooks.trialRestore, the trial restore only when options.trial and reading kBackupSnapshot
// while it is the file saved; "[INFO] backup verified: [<checks>]"), after which, with the
// trial restore, the record "<dir>.tar.verified" is written (WriteVerifiedRecord) and it is renamed to
// "<dir>.tar". With options.keep, a backup verified with the trial restore then prunes the location
// (PruneBackups, this archive kept; its failure is returned, the new archive staying); one made without
// the trial prints "[WARNING] --keep=<N>: a backup made with --no-verify removes no older backup" and
// removes nothing. Stops at the first failure and returns its error (a failed verification: its reason),
// after logging "local backup.sh failed <error>" (outputs printed), "Backup operation failed
// at node <node> <error>" (outputs and "Backup operation failed at node <node>" printed), "etcd-backup.sh
// error: [<out>] [<err>] [<error>]" or "rename <from> <to>: <text>". A backup that fails leaves nothing
// at "<dir>.tar" (nor a record) and removes nothing; an archive the check refused stays at
// "<dir>.tar.part".
Status handleBackup(const std::string& location, std::string_view supportDir, std::string_view runDir,
                    const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks,
                    const BackupOptions& options = {});

// Writes "<dir>/manifest.json" (mode 0600) for the node archives "backup-*.tar" in dir and the saved
// snapshot (recorded as "etcd/etcd-snap.db" with the size and SHA-256 its save gave, facts.file), with
// the member's facts, the masters and release of config, this machine (MyIp) as the snapshot's master,
// and the time from utils::Now. Fails with a node archive's hashing error or the writing error.
Status writeBackupManifest(const std::string& dir, const config::ClusterConfig& config,
                           const etcd::SnapshotFacts& facts);

}  // namespace corvane::recovery
