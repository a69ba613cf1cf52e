#include "recovery/backup_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "clients/etcd_snapshot.hpp"
#include "console/log.hpp"
#include "recovery/archive.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

std::unexpected<Error> failLogged(std::string text) {
  olog::Log(text);
  return Fail(std::move(text));
}

// The master a top-level entry name belongs to ("backup-<address>-..."), or empty.
std::string nodeOf(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("backup-") == std::string::npos) return "";
  const std::vector<std::string> fields = utils::Split(name, "-");
  return fields.size() >= 2 ? fields[1] : "";
}

// Where the snapshot of a restore archive unpacked into dir lies.
std::string snapshotIn(const std::string& dir) { return (dir == "/" ? "" : dir) + "/" + std::string(kArchivedSnapshot); }

}  // namespace

Status CheckBackupArchive(const std::string& archive, const ArchiveDigest& digest, const std::vector<std::string>& masters) {
  std::vector<std::string> missing, doubled;
  for (const std::string& m : masters) {
    const auto n = std::count_if(digest.entries.begin(), digest.entries.end(),
                                 [&](const ManifestEntry& e) { return nodeOf(e.name) == m; });
    if (n == 0) missing.push_back(m);
    if (n > 1) doubled.push_back(m);
  }
  if (!missing.empty()) return failLogged(fmt::format("backup {} has no archive of masters {}", archive, utils::FormatList(missing)));
  if (!doubled.empty()) {
    return failLogged(fmt::format("backup {} has more than one archive of masters {}", archive, utils::FormatList(doubled)));
  }
  if (!digest.snapshot) return failLogged(fmt::format("backup {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
  if (!digest.snapshotCheck) return failLogged(digest.snapshotCheck.error().text());
  return Ok();
}

Result<ArchiveDigest> CheckBackupArchive(const std::string& archive, const std::vector<std::string>& masters) {
  auto digest = DigestArchive(archive);
  if (!digest) return failLogged(digest.error().text());
  TRY_STATUS(CheckBackupArchive(archive, *digest, masters));
  return std::move(*digest);
}

Result<std::map<std::string, std::string>> ValidateRestoreArchive(const std::string& archive,
                                                                  const std::vector<std::string>& masters,
                                                                  ArchivedSnapshot snapshot, const std::string& into) {
  const std::string dir = into.size() > 1 && into.ends_with('/') ? into.substr(0, into.size() - 1) : into;
  EntryFilter take;
  if (snapshot == ArchivedSnapshot::kLeftOut) take = [](const std::string& name) { return name != kArchivedSnapshot; };
  auto written = UntarWrittenInto(archive, into, take);
  if (!written) return failLogged(fmt::format("untar {} to {} failed: {}", archive, into, written.error().text()));

  std::map<std::string, std::string> nodes;
  for (const std::string& m : masters) {
    const std::optional<std::string> name = pickNodeArchive(*written, m);
    if (!name) return failLogged(fmt::format("restore file of this node {} is not found in {}", m, archive));
    const std::string path = dir == "/" ? "/" + *name : dir + "/" + *name;
    auto inner = DigestArchive(path);
    if (!inner) return failLogged(fmt::format("untar {} to {} failed: {}", path, into, inner.error().text()));
    for (const std::string& want : {"kubeadm-" + m + ".tar", "kubernetes-" + m + ".tar"}) {
      if (std::none_of(inner->entries.begin(), inner->entries.end(), [&](const ManifestEntry& e) { return e.name == want; })) {
        return failLogged(fmt::format("restore file {} holds no {}", path, want));
      }
    }
    nodes[m] = path;
  }
  if (snapshot == ArchivedSnapshot::kChecked) {
    if (!std::binary_search(written->begin(), written->end(), std::string(kArchivedSnapshot))) {
      return failLogged(fmt::format("restore file {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
    }
    if (Status st = etcd::VerifySnapshotFile(snapshotIn(dir)); !st) return failLogged(st.error().text());
  }
  return nodes;
}

Result<std::string> UnpackArchivedSnapshot(const std::string& archive, const std::string& into) {
  const std::string dir = into.size() > 1 && into.ends_with('/') ? into.substr(0, into.size() - 1) : into;
  auto written = UntarWrittenInto(archive, into, [](const std::string& name) { return name == kArchivedSnapshot; });
  if (!written) return failLogged(fmt::format("untar {} to {} failed: {}", archive, into, written.error().text()));
  if (written->empty()) return failLogged(fmt::format("restore file {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
  return snapshotIn(dir);
}

}  // namespace corvane::recovery
