// The first phase of a restore: the archive checked and unpacked, once, before anything is torn down.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Checks the whole archive as a backup is checked (CheckBackupArchive with `masters`), then, from the same
// read, against its manifest (CheckArchiveManifest: a difference ends the check naming the master and the
// file; an archive without one warns and goes on), then unpacks it into work (UnpackBackup, the snapshot
// checked; skipped when `unpacked` is this command's unpacking of it already) and checks the masters' files
// there: RequireMasters, then every master's files unpack and all hold one cluster's CA (UnpackMasters with
// OneClusterCa). Returns the unpacking the restore goes on with. When a check of the unpacking fails,
// what this call unpacked is removed (work itself stays). Every failure is logged.
Result<UnpackedBackup> CheckRestoreBackup(const std::string& archive, const std::vector<std::string>& masters,
                                          const std::string& work, std::optional<UnpackedBackup> unpacked = {});

}  // namespace corvane::recovery
