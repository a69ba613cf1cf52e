/*
 * Unpacks each master's nested archives from a backup and runs an optional check on each master's
 * result, stopping at the first failure. OneClusterCa builds a checker whose shared state
 * remembers the first CA certificate it sees. One such checker therefore serves exactly one pass
 * over the masters in order.
 */
#include "recovery/master_archives.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "recovery/archive_layout.hpp"
#include "tar/untar.hpp"
#include "util/files.hpp"

namespace corvane::recovery {

Status UnpackMasterArchive(const std::string& m, const std::string& nodeArchive, const std::string& dir) {
  auto bad = [&](const std::string& file, const Error& e) { return Fail(fmt::format("master {}: {}: {}", m, file, e.text())); };
  const std::string kubeadm = KubeadmArchiveName(m);
  const std::string kubernetes = KubernetesArchiveName(m);
  // The node archive goes first, because the kubeadm and kubernetes archives unpacked next are
  // read from the files it puts into dir.
  if (Status st = tar::extractOnly(nodeArchive, dir); !st) {
    return bad(std::filesystem::path(nodeArchive).filename(), st.error());
  }
  if (Status st = tar::extractOnly(dir + "/" + kubeadm, dir + "/kubeadm"); !st) return bad(kubeadm, st.error());
  if (Status st = tar::extractOnly(dir + "/" + kubernetes, dir + "/kubernetes"); !st) return bad(kubernetes, st.error());
  return Ok();
}

std::string ForeignCaReason(const std::string& m, const std::string& first) {
  return fmt::format("master {}: kubernetes-{}.tar: pki/ca.crt is not the CA of master {} (a backup of another cluster)",
                     m, m, first);
}

Status UnpackMasters(const UnpackedBackup& backup, const std::vector<std::string>& masters, const MasterCheck& check) {
  for (const std::string& m : masters) {
    const std::string dir = MasterDir(backup, m);
    // Uses .at, which throws std::out_of_range when m has no node archive in the backup.
    TRY_STATUS(UnpackMasterArchive(m, backup.nodeArchives.at(m), dir));
    if (check) TRY_STATUS(check(m, dir));
  }
  return Ok();
}

MasterCheck OneClusterCa() {
  struct First {
    std::string master, ca;
  };
  // The first record sits behind a shared_ptr, so every copy of the returned function shares and
  // updates the same reference.
  return [first = std::make_shared<First>()](const std::string& m, const std::string& dir) -> Status {
    auto ca = utils::ReadWholeFile(dir + "/kubernetes/pki/ca.crt");
    // A master without a readable ca.crt is skipped and never becomes the reference.
    if (!ca) return Ok();
    if (first->master.empty()) {
      *first = {m, *ca};
    } else if (*ca != first->ca) {
      return Fail(ForeignCaReason(m, first->master));
    }
    return Ok();
  };
}

}  // namespace corvane::recovery
