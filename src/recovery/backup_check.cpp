#include "recovery/backup_check.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "clients/etcd_snapshot.hpp"
#include "console/log.hpp"
#include "recovery/archive.hpp"
#include "recovery/archive_reader.hpp"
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

// A name as the archive stores it, without leading "./".
std::string plainName(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

// The regular files of an archive; the snapshot entry, when there is one, is checked as it is read.
struct Listing {
  std::vector<std::string> files;
  bool snapshot = false;
  Status snapshotCheck = Ok();
};

Result<Listing> listArchive(const std::string& archive) {
  TRY_ASSIGN(TarReader reader, TarReader::Open(archive));
  Listing out;
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Error("tar error: " + next.error().text(), next.error()));
    if (!*next) return out;
    const TarEntry& entry = **next;
    if (entry.kind != EntryKind::kRegular && entry.kind != EntryKind::kHardLink) continue;
    const std::string name = plainName(entry.name);
    out.files.push_back(name);
    if (name != kArchivedSnapshot || entry.kind != EntryKind::kRegular) continue;
    out.snapshot = true;
    etcd::SnapshotChecksum sum;
    while (true) {
      TRY_ASSIGN(DataBlock block, reader.Read());
      if (block.size == 0) break;
      sum.Update(std::string_view(reinterpret_cast<const char*>(block.data), block.size));
    }
    out.snapshotCheck = sum.Finish(archive + ":" + std::string(kArchivedSnapshot));
  }
}

}  // namespace

Status CheckBackupArchive(const std::string& archive, const std::vector<std::string>& masters) {
  auto listing = listArchive(archive);
  if (!listing) return failLogged(listing.error().text());
  std::vector<std::string> missing, doubled;
  for (const std::string& m : masters) {
    const auto n = std::count_if(listing->files.begin(), listing->files.end(),
                                 [&](const std::string& f) { return nodeOf(f) == m; });
    if (n == 0) missing.push_back(m);
    if (n > 1) doubled.push_back(m);
  }
  if (!missing.empty()) return failLogged(fmt::format("backup {} has no archive of masters {}", archive, utils::FormatList(missing)));
  if (!doubled.empty()) {
    return failLogged(fmt::format("backup {} has more than one archive of masters {}", archive, utils::FormatList(doubled)));
  }
  if (!listing->snapshot) return failLogged(fmt::format("backup {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
  if (!listing->snapshotCheck) return failLogged(listing->snapshotCheck.error().text());
  return Ok();
}

Result<std::map<std::string, std::string>> ValidateRestoreArchive(const std::string& archive,
                                                                  const std::vector<std::string>& masters,
                                                                  bool withSnapshot, const std::string& into) {
  const std::string dir = into.size() > 1 && into.ends_with('/') ? into.substr(0, into.size() - 1) : into;
  auto written = UntarWrittenInto(archive, into);
  if (!written) return failLogged(fmt::format("untar {} to {} failed: {}", archive, into, written.error().text()));

  std::map<std::string, std::string> nodes;
  for (const std::string& m : masters) {
    const std::optional<std::string> name = pickNodeArchive(*written, m);
    if (!name) return failLogged(fmt::format("restore file of this node {} is not found in {}", m, archive));
    const std::string path = dir == "/" ? "/" + *name : dir + "/" + *name;
    auto inner = listArchive(path);
    if (!inner) return failLogged(fmt::format("untar {} to {} failed: {}", path, into, inner.error().text()));
    for (const std::string& want : {"kubeadm-" + m + ".tar", "kubernetes-" + m + ".tar"}) {
      if (std::find(inner->files.begin(), inner->files.end(), want) == inner->files.end()) {
        return failLogged(fmt::format("restore file {} holds no {}", path, want));
      }
    }
    nodes[m] = path;
  }
  if (withSnapshot) {
    if (!std::binary_search(written->begin(), written->end(), std::string(kArchivedSnapshot))) {
      return failLogged(fmt::format("restore file {} holds no etcd snapshot {}", archive, kArchivedSnapshot));
    }
    const std::string snap = (dir == "/" ? "" : dir) + "/" + std::string(kArchivedSnapshot);
    if (Status st = etcd::VerifySnapshotFile(snap); !st) return failLogged(st.error().text());
  }
  return nodes;
}

}  // namespace corvane::recovery
