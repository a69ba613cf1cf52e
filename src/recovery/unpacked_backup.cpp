/*
 * Unpacks a backup archive into a directory and records which of the written entries are node
 * archives and the etcd snapshot. RequireMasters and CheckInnerArchives then validate that record.
 * They look up each master's entry and read only the names inside each inner tar. Callers unpack
 * first, then require the masters, and check the inner archives only after that, since
 * CheckInnerArchives looks masters up with at().
 */
#include "recovery/unpacked_backup.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "etcd/etcd_snapshot.hpp"
#include "console/log.hpp"
#include "recovery/archive_layout.hpp"
#include "recovery/backup_manifest.hpp"
#include "tar/tar_reader.hpp"
#include "tar/untar.hpp"
#include "util/logged.hpp"

namespace corvane::recovery {
namespace {

// The names of an archive's regular files, without their leading "./".
Result<std::vector<std::string>> fileNames(const std::string& archive) {
  TRY_ASSIGN(tar::TarReader reader, tar::TarReader::Open(archive));
  std::vector<std::string> names;
  while (true) {
    auto next = reader.Next();
    // A read error is wrapped as "tar error: <text>"; an empty optional from Next marks the end of
    // the archive.
    if (!next) return Fail(Error("tar error: " + next.error().text(), next.error()));
    if (!*next) return names;
    // Only regular files and hard links count as names; directories, symlinks and other entry
    // kinds are skipped.
    if ((*next)->kind == tar::EntryKind::kRegular || (*next)->kind == tar::EntryKind::kHardLink) {
      names.push_back(PlainEntryName((*next)->name));
    }
  }
}

}  // namespace

std::string MasterDir(const UnpackedBackup& backup, const std::string& m) { return backup.dir + "master-" + m; }

Result<UnpackedBackup> UnpackBackup(const std::string& archive, const std::string& dir, ArchivedSnapshot snapshot) {
  tar::EntryFilter take;
  // For the other modes `take` is left default-constructed and passed as is.
  if (snapshot == ArchivedSnapshot::kLeftOut) take = [](const std::string& name) { return name != kArchivedSnapshot; };
  auto written = tar::UntarWrittenInto(archive, dir, take);
  if (!written) return utils::FailLogged(fmt::format("untar {} to {} failed: {}", archive, dir, written.error().text()));

  UnpackedBackup backup{.archive = archive, .dir = dir.ends_with('/') ? dir : dir + "/"};
  for (const std::string& name : *written) {
    // Only paths the untar reported as written are considered, so a stray file already in dir is
    // never taken for the snapshot or a node archive.
    if (name == kArchivedSnapshot) backup.snapshot = backup.dir + name;
    // try_emplace keeps the first path recorded for an address; later entries with the same
    // address are dropped.
    if (const auto id = ParseNodeArchiveName(name)) backup.nodeArchives.try_emplace(id->address, backup.dir + name);
  }
  return backup;
}

Status RequireMasters(const UnpackedBackup& backup, const std::vector<std::string>& masters, ArchivedSnapshot snapshot) {
  for (const std::string& m : masters) {
    if (!backup.nodeArchives.contains(m)) {
      return utils::FailLogged(fmt::format("restore file of this node {} is not found in {}", m, backup.archive));
    }
  }
  // kUnchecked and kLeftOut stop after the node archives; the snapshot is neither required nor
  // verified.
  if (snapshot != ArchivedSnapshot::kChecked) return Ok();
  if (backup.snapshot.empty()) {
    return utils::FailLogged(fmt::format("restore file {} holds no etcd snapshot {}", backup.archive, kArchivedSnapshot));
  }
  if (Status st = etcd::VerifySnapshotFile(backup.snapshot); !st) return utils::FailLogged(st.error().text());
  return Ok();
}

Status CheckInnerArchives(const UnpackedBackup& backup, const std::vector<std::string>& masters) {
  for (const std::string& m : masters) {
    // at() throws for a master that has no node archive, so RequireMasters must have passed for
    // these masters.
    const std::string& path = backup.nodeArchives.at(m);
    auto names = fileNames(path);
    if (!names) return utils::FailLogged(fmt::format("untar {} to {} failed: {}", path, backup.dir, names.error().text()));
    for (const std::string& want : {KubeadmArchiveName(m), KubernetesArchiveName(m)}) {
      if (std::find(names->begin(), names->end(), want) == names->end()) {
        return utils::FailLogged(fmt::format("restore file {} holds no {}", path, want));
      }
    }
  }
  return Ok();
}

}  // namespace corvane::recovery
