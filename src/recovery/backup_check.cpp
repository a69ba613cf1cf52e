/*
 * Checks a backup archive against the cluster's masters and extracts only its etcd snapshot. The
 * Result overload makes the one DigestArchive pass, hands it to the Status overload and returns it
 * so later checks reuse that read; UnpackArchivedSnapshot reads the archive file itself.
 */
#include "recovery/backup_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "console/log.hpp"
#include "recovery/archive_layout.hpp"
#include "tar/untar.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::recovery {
namespace {

// Where the snapshot of a restore archive unpacked into dir lies.
std::string snapshotIn(const std::string& dir) { return (dir == "/" ? "" : dir) + "/" + std::string(kArchivedSnapshot); }

}  // namespace

Status CheckBackupArchive(const std::string& archive, const ArchiveDigest& digest, const std::vector<std::string>& masters) {
  std::vector<std::string> missing, doubled;
  for (const std::string& m : masters) {
    // An entry counts for m only when its name parses as a node archive with address m, so the
    // snapshot and any other file count for no master.
    const auto n = std::count_if(digest.entries.begin(), digest.entries.end(),
                                 [&](const ManifestEntry& e) {
                                   const auto id = ParseNodeArchiveName(e.name);
                                   return id && id->address == m;
                                 });
    if (n == 0) missing.push_back(m);
    if (n > 1) doubled.push_back(m);
  }
  // Missing masters are reported before doubled ones, and each message names every such master,
  // not just the first.
  if (!missing.empty()) return utils::FailLogged(fmt::format("backup {} has no archive of masters {}", archive, utils::FormatList(missing)));
  if (!doubled.empty()) {
    return utils::FailLogged(fmt::format("backup {} has more than one archive of masters {}", archive, utils::FormatList(doubled)));
  }
  // A snapshot that is present but failed its integrity check gets past this line and is refused
  // on the next one with that check's own text.
  if (!digest.snapshot) return utils::FailLogged(fmt::format("backup {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
  if (!digest.snapshotCheck) return utils::FailLogged(digest.snapshotCheck.error().text());
  return Ok();
}

Result<ArchiveDigest> CheckBackupArchive(const std::string& archive, const std::vector<std::string>& masters) {
  auto digest = DigestArchive(archive);
  if (!digest) return utils::FailLogged(digest.error().text());
  TRY_STATUS(CheckBackupArchive(archive, *digest, masters));
  return std::move(*digest);
}

Result<std::string> UnpackArchivedSnapshot(const std::string& archive, const std::string& into) {
  // One trailing slash is dropped so the returned path has no doubled slash: "/tmp/r/" gives
  // "/tmp/r/etcd/etcd-snap.db", while "/" is kept and snapshotIn turns it into
  // "/etcd/etcd-snap.db".
  const std::string dir = into.size() > 1 && into.ends_with('/') ? into.substr(0, into.size() - 1) : into;
  auto written = tar::UntarWrittenInto(archive, into, [](const std::string& name) { return name == kArchivedSnapshot; });
  if (!written) return utils::FailLogged(fmt::format("untar {} to {} failed: {}", archive, into, written.error().text()));
  // The filter lets only the entry named exactly kArchivedSnapshot be written, so an empty list
  // means the archive holds none.
  if (written->empty()) return utils::FailLogged(fmt::format("restore file {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
  return snapshotIn(dir);
}

}  // namespace corvane::recovery
