#include "recovery/restore_check.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "console/log.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/backup_manifest.hpp"
#include "recovery/master_archives.hpp"

namespace corvane::recovery {
namespace {

// Removes everything beneath dir, which stays; a removal that fails is logged.
void removeContents(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    if (removed) olog::Log(fmt::format("removing {} failed: {}", entry.path().string(), removed.message()));
  }
}

}  // namespace

Result<UnpackedBackup> CheckRestoreBackup(const std::string& archive, const std::vector<std::string>& masters,
                                          const std::string& work, std::optional<UnpackedBackup> unpacked) {
  // Nothing of an archive that cannot be whole is unpacked: its entries are checked as they are read.
  TRY_ASSIGN(const ArchiveDigest digest, CheckBackupArchive(archive, masters));
  // Every entry as the backup wrote it (an archive of an earlier version, without a manifest, only warns),
  // from the same read of the archive.
  if (auto manifest = CheckArchiveManifest(archive, digest); !manifest) return Fail(manifest.error());
  const bool ours = !unpacked;
  if (ours) {
    TRY_ASSIGN(UnpackedBackup fresh, UnpackBackup(archive, work, ArchivedSnapshot::kChecked));
    unpacked = std::move(fresh);
  }
  unpacked->archive = archive;
  Status checked = RequireMasters(*unpacked, masters, ArchivedSnapshot::kChecked);
  // Every master's files unpack as the restore reads them, and belong to one cluster (a backup whose
  // manifest was written over a master's files of another cluster passes the checks above).
  if (checked) {
    checked = UnpackMasters(*unpacked, masters, OneClusterCa());
    if (!checked) olog::Log(checked.error().text());
  }
  if (!checked) {
    // A refused archive leaves nothing of what this check unpacked (keys among it).
    if (ours) removeContents(unpacked->dir);
    return Fail(checked.error());
  }
  return std::move(*unpacked);
}

}  // namespace corvane::recovery
