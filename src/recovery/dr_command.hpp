// The backup and restore command words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The words from "backup"/"restore" on. Prints "args:  [<words>]", refuses a location that does not
// exist ("directory or file doesn't exist [<stat error>]"). A restore's third word must be exactly
// "--force" ("Invalid extra args [<words>] to restore"); further words are ignored. A restore then opens
// its RestoreWorkspace (its lock and its own directory; "another restore is running on this node:
// /tmp/.kubeadm/restore.lock is locked" when one runs), which it closes with its outcome. Reads "ha.yaml"
// from runDir (for `restore` only, a missing or empty description is read from the archive instead, once
// the archive has passed CheckBackupArchive without a list of masters: the archive is unpacked into the
// restore's own directory (UnpackBackup, the one unpacking the restore then reads), this node's archive
// found there (ownArchiveAddress) and its description read (readArchivedDescription), and the node's files are put back (extractOwnFiles) only once the restore goes ahead, after
// its question; `backup` never unpacks anything over the node's files), builds the SSH settings for a
// multi-master cluster (CreateSSH), makes a relative location absolute, then runs handleBackup (without
// the trial restore when a word after the location is "--no-verify"; with BackupOptions::keep from the
// last "--keep=N" word after it, which is checked before the description is read: ParseKeepWord's
// error) or handleRestore. Fewer than two words or another first word fail with "backup/restore <file or storage
// locations>". Errors are logged and returned.
Status HandleDR(const std::vector<std::string>& words, std::string_view runDir, std::string_view supportDir);
Status HandleDR(const std::vector<std::string>& words, std::string_view runDir, std::string_view supportDir,
                const DrHooks& hooks);

}  // namespace corvane::recovery
