#include "recovery/master_archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "recovery/archive.hpp"
#include "recovery/archive_reader.hpp"
#include "recovery/scratch_dir.hpp"
#include "util/files.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

// Copies the current entry of reader into a new file `path` (mode 0600).
Status copyEntry(TarReader& reader, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  auto copied = reader.CopyTo(fd);
  const bool closed = ::close(fd) == 0;
  if (!copied) return Fail(fmt::format("error writing to {}: {}", path, copied.error().text()));
  if (!closed) return Fail(fmt::format("error writing to {}: {}", path, utils::ErrnoText(errno)));
  return Ok();
}

}  // namespace

Status UnpackMasterArchive(const std::string& m, const std::string& nodeArchive, const std::string& dir) {
  auto bad = [&](const std::string& file, const Error& e) { return Fail(fmt::format("master {}: {}: {}", m, file, e.text())); };
  const std::string kubeadm = "kubeadm-" + m + ".tar";
  const std::string kubernetes = "kubernetes-" + m + ".tar";
  if (Status st = extractOnly(nodeArchive, dir); !st) return bad(fs::path(nodeArchive).filename(), st.error());
  if (Status st = extractOnly(dir + "/" + kubeadm, dir + "/kubeadm"); !st) return bad(kubeadm, st.error());
  if (Status st = extractOnly(dir + "/" + kubernetes, dir + "/kubernetes"); !st) return bad(kubernetes, st.error());
  return Ok();
}

std::string ForeignCaReason(const std::string& m, const std::string& first) {
  return fmt::format("master {}: kubernetes-{}.tar: pki/ca.crt is not the CA of master {} (a backup of another cluster)",
                     m, m, first);
}

Status CheckMasterArchives(const std::string& archive, const std::vector<std::string>& masters,
                           const std::string& scratchParent) {
  TRY_ASSIGN(const ScratchDir scratch, ScratchDir::Make(scratchParent, "masters-"));
  // Each master's node archive (CheckBackupArchive has made sure there is one only), copied into a
  // directory of that master's under its name in the backup, which names no directory (pickNodeArchive).
  std::map<std::string, std::string> chosen;
  {
    TRY_ASSIGN(TarReader reader, TarReader::Open(archive));
    while (true) {
      auto entry = reader.Next();
      if (!entry) return Fail(Error("tar error: " + entry.error().text(), entry.error()));
      if (!*entry) break;
      if ((*entry)->kind != EntryKind::kRegular) continue;
      std::string name = (*entry)->name;
      while (name.starts_with("./")) name.erase(0, 2);
      for (const std::string& m : masters) {
        if (chosen.contains(m) || !pickNodeArchive({name}, m)) continue;
        const std::string dir = scratch.path() + "/node-" + m;
        if (::mkdir(dir.c_str(), 0700) != 0) return Fail(fmt::format("mkdir {}: {}", dir, utils::ErrnoText(errno)));
        TRY_STATUS(copyEntry(reader, dir + "/" + name));
        chosen[m] = dir + "/" + name;
        break;
      }
    }
  }
  std::string first, firstCa;
  for (const std::string& m : masters) {
    auto it = chosen.find(m);
    if (it == chosen.end()) continue;
    const std::string dir = scratch.path() + "/master-" + m;
    TRY_STATUS(UnpackMasterArchive(m, it->second, dir));
    auto ca = utils::ReadWholeFile(dir + "/kubernetes/pki/ca.crt");
    if (!ca) continue;
    if (first.empty()) {
      first = m;
      firstCa = *ca;
    } else if (*ca != firstCa) {
      return Fail(ForeignCaReason(m, first));
    }
  }
  return Ok();
}

}  // namespace corvane::recovery
