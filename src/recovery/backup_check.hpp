// What a backup must hold: checked when a backup is made (before it reports success) and before a
// restore tears anything down.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::recovery {

// The snapshot's place inside a restore archive.
inline constexpr std::string_view kArchivedSnapshot = "etcd/etcd-snap.db";

// Reads the restore archive a backup made, without unpacking it, and succeeds only when it holds
// exactly one node archive ("backup-<address>-...", top level) for every master and the etcd snapshot
// "etcd/etcd-snap.db" passing its integrity check. Fails, logged, with the reader's error, "backup
// <archive> has no archive of masters [<a> <b>]", "backup <archive> has more than one archive of
// masters [<a>]", "backup <archive> holds no etcd snapshot etcd/etcd-snap.db" or the snapshot's
// integrity error.
Status CheckBackupArchive(const std::string& archive, const std::vector<std::string>& masters);

// Unpacks the whole-backup archive into dir (the restore's own directory) and checks, among the files this unpacking wrote, that
// every master of `masters` has its node archive holding "kubeadm-<address>.tar" and
// "kubernetes-<address>.tar", and, when withSnapshot is set, that "etcd/etcd-snap.db" is there and
// passes its integrity check. Returns each master's node archive path. Fails, logged, with "untar
// <archive> to <dir> failed: <text>", "restore file of this node <address> is not found in <archive>",
// "restore file <node archive> holds no <inner archive>", "restore file <archive> holds no etcd
// snapshot etcd/etcd-snap.db", or the snapshot's integrity error.
Result<std::map<std::string, std::string>> ValidateRestoreArchive(const std::string& archive,
                                                                  const std::vector<std::string>& masters,
                                                                  bool withSnapshot, const std::string& dir);

}  // namespace corvane::recovery
