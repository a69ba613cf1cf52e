// What a backup must hold: checked when a backup is made (before it reports success) and before a
// restore tears anything down.
#pragma once

#include <string>
#include <vector>

#include "recovery/backup_manifest.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Reads the restore archive a backup made once (DigestArchive), without unpacking it, and succeeds only
// when it holds exactly one node archive ("backup-<address>-...", top level) for every master and the
// etcd snapshot "etcd/etcd-snap.db" passing its integrity check; returns what that pass read, for the
// checks that follow. Fails, logged, with the reader's error, "backup <archive> has no archive of
// masters [<a> <b>]", "backup <archive> has more than one archive of masters [<a>]", "backup <archive>
// holds no etcd snapshot etcd/etcd-snap.db" or the snapshot's integrity error.
Result<ArchiveDigest> CheckBackupArchive(const std::string& archive, const std::vector<std::string>& masters);
// The same checks on a pass already made over the archive (nothing is read again).
Status CheckBackupArchive(const std::string& archive, const ArchiveDigest& digest, const std::vector<std::string>& masters);

// Unpacks only the snapshot of the whole-backup archive into dir and returns its path
// ("<dir>/etcd/etcd-snap.db"). Fails, logged, with "untar <archive> to <dir> failed: <text>" or
// "restore file <archive> holds no etcd snapshot etcd/etcd-snap.db".
Result<std::string> UnpackArchivedSnapshot(const std::string& archive, const std::string& dir);

}  // namespace corvane::recovery
