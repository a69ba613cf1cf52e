/*
 * Builds backup archives on disk for the recovery tests, with real tar runs and, where tar cannot
 * write what is asked, the tar library. MakeCheckedBackup lays out two masters' kubeadm and
 * Kubernetes files, packs each master into a node archive, records their hashes and an etcd
 * summary in a manifest, then packs everything into one top archive; a BackupFault spoils either
 * the second master's files or the top level. MakeRestoreArchive builds a simpler layout from a
 * BackupLayout description. RunIsolated and TempDir give the tests scratch space under /tmp.
 */
#include "harness/fakes/backup_archives.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include "harness/fakes/command.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "harness/fakes/test_pki.hpp"
#include "recovery/archive_layout.hpp"
#include "recovery/backup_manifest.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and replaces any existing file, in binary mode so the content
// is written byte for byte.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One cluster's certificates: its CA, the etcd CA, and a certificate each signed.
struct Pki {
  CertKey ca, apiserver, etcd_ca, etcd_server;
};
// The etcd CA is separate from the cluster CA and named after the cluster with "-etcd" added.
Pki MakePki(const std::string& cluster) {
  Pki p;
  p.ca = MakeCA(cluster);
  p.apiserver = IssueCert(p.ca, {.common_name = "kube-apiserver", .server = true});
  p.etcd_ca = MakeCA(cluster + "-etcd");
  p.etcd_server = IssueCert(p.etcd_ca, {.common_name = "etcd", .server = true});
  return p;
}
// Built on first use and shared by every later backup in the process; OtherPki gives a second,
// unrelated set for the foreign-CA and unchained faults.
const Pki& ClusterPki() {
  static const Pki p = MakePki("kubernetes");
  return p;
}
const Pki& OtherPki() {
  static const Pki p = MakePki("another");
  return p;
}

}  // namespace

CheckedBackup MakeCheckedBackup(const std::string& dir, BackupFault fault, std::optional<std::string> snapshot,
                                RecordedEtcd recorded, const std::string& image) {
  // Only the second master is spoiled by a fault; the first always gets the cluster's complete
  // set.
  const std::string first = "198.18.0.2", second = "198.18.0.3";
  const std::string top = dir + "/top";
  std::vector<std::string> packed;
  for (const std::string& m : {first, second}) {
    const bool faulty = m == second;
    const std::string w = dir + "/" + m;
    // With kForeignCA every certificate of the second master, its CAs included, comes from the
    // other set, so they chain among themselves but not to the first master's CA.
    const Pki& pki = faulty && fault == BackupFault::kForeignCA ? OtherPki() : ClusterPki();
    if (!(faulty && fault == BackupFault::kNoEtcdName)) Write(w + "/kubeadm/etcdname", "etcd-" + m + "\n");
    Write(w + "/kubeadm/ha.yaml", "clusters: []\n");
    Write(w + "/kubernetes/pki/ca.crt", pki.ca.cert_pem);
    // With kUnchainedCert the CA file stays the cluster's while the apiserver certificate is
    // signed by the other set's CA.
    Write(w + "/kubernetes/pki/apiserver.crt",
          faulty && fault == BackupFault::kUnchainedCert ? OtherPki().apiserver.cert_pem : pki.apiserver.cert_pem);
    Write(w + "/kubernetes/pki/etcd/ca.crt", pki.etcd_ca.cert_pem);
    Write(w + "/kubernetes/pki/etcd/server.crt", pki.etcd_server.cert_pem);
    Write(w + "/kubernetes/manifests/etcd.yaml", "    - --name=etcd-" + m + "\n    image: " + image + "\n");
    std::vector<std::string> kubeadm = {"-C", w + "/kubeadm", "-cf", w + "/" + recovery::KubeadmArchiveName(m), "ha.yaml"};
    // etcdname is packed only if the file exists, so with kNoEtcdName the kubeadm archive lacks
    // it.
    if (fs::exists(w + "/kubeadm/etcdname")) kubeadm.push_back("etcdname");
    RealTar(kubeadm);
    RealTar({"-C", w + "/kubernetes", "-cf", w + "/" + recovery::KubernetesArchiveName(m), "pki", "manifests"});
    // Truncation comes before the node archive is packed and hashed, so the manifest matches the
    // node archive while the Kubernetes archive inside is cut short: a 10240-byte archive keeps
    // 5220 bytes.
    if (faulty && fault == BackupFault::kTruncatedInner) {
      const std::string inner = w + "/" + recovery::KubernetesArchiveName(m);
      fs::resize_file(inner, fs::file_size(inner) / 2 + 100);
    }
    const std::string node = recovery::NodeArchiveName(m, 1);
    fs::create_directories(top);
    RealTar({"-C", w, "-cf", top + "/" + node, recovery::KubeadmArchiveName(m), recovery::KubernetesArchiveName(m)});
    packed.push_back(node);
  }
  // The snapshot is the caller's text or ValidSnapshot()'s, and b keeps it as written before any
  // fault.
  CheckedBackup b{dir + "/backup.tar", snapshot ? *snapshot : ValidSnapshot()};
  Write(top + "/etcd/etcd-snap.db", b.snapshot);

  recovery::BackupManifest man;
  man.created = "2027-01-15T10:00:00Z";
  man.release = "v1.13.5";
  man.tool = "test";
  man.masters = {first, second};
  // Hashes are taken of the files as they are now; the two faults below change files afterwards,
  // so those no longer match the manifest.
  for (const std::string& name : packed) man.entries.push_back(*recovery::HashFile(top + "/" + name, name));
  man.entries.push_back(*recovery::HashFile(top + "/etcd/etcd-snap.db", "etcd/etcd-snap.db"));
  // The etcd summary takes the caller's recorded revisions and key counts, with a fixed cluster id
  // and the first master as the one member.
  man.etcd = {.master = first, .revision = recorded.revision, .keys = recorded.keys,
              .revision_end = recorded.revision_end, .keys_end = recorded.keys_end, .cluster_id = "5",
              .members = {{"a", "etcd-198.18.0.2", {"https://198.18.0.2:2380"}}}};
  Write(top + "/manifest.json", recovery::ManifestJson(man));

  if (fault == BackupFault::kSnapshotByte) {
    std::string flipped = b.snapshot;
    // Flips the low bit of byte 10 after hashing, so the snapshot keeps its length but not the
    // hash the manifest recorded.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    Write(top + "/etcd/etcd-snap.db", flipped);
  }
  if (fault == BackupFault::kNodeArchiveChanged) {
    Write(dir + "/late", "added after the manifest\n");
    // tar -rf appends a file named late to the second master's node archive after that archive was
    // hashed.
    RealTar({"-C", dir, "-rf", top + "/" + recovery::NodeArchiveName(second, 1), "late"});
  }
  // The top archive holds both node archives, the etcd directory and, unless the fault is
  // kNoManifest, manifest.json.
  std::vector<std::string> args = {"-C", top, "-cf", b.archive};
  args.insert(args.end(), packed.begin(), packed.end());
  args.push_back("etcd");
  if (fault != BackupFault::kNoManifest) args.push_back("manifest.json");
  RealTar(args);
  return b;
}

namespace {
}  // namespace

// The data is pages × 512 bytes whose byte i is (i*7+3) mod 256, giving 3, 10, 17, ..., followed
// by its 32-byte SHA-256 digest; one page gives 544 bytes.
std::string ValidSnapshot(int pages) {
  std::string db(static_cast<size_t>(pages) * 512, '\0');
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>(i * 7 + 3);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(db.data()), db.size(), sum);
  return db + std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

// Runs "tar" with args through RunToCompletion with a limit of 30, and reports true only for exit
// status 0.
bool RealTar(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToCompletion(argv, 30).status == 0;
}

// Each master gets an etcdname and an ha.yaml holding layout.description in a kubeadm archive and
// a placeholder ca.crt in a Kubernetes archive, both packed into its node archive; without_inner
// names a master whose node archive lacks the Kubernetes one.
bool MakeRestoreArchive(const std::string& work, const std::string& archive, const BackupLayout& layout) {
  std::vector<std::string> top;
  for (const std::string& m : layout.masters) {
    const std::string d = work + "/" + m;
    Write(d + "/kubeadm/etcdname", "etcd-" + m + "\n");
    Write(d + "/kubeadm/ha.yaml", layout.description);
    Write(d + "/kubernetes/pki/ca.crt", "ca\n");
    if (!RealTar({"-C", d + "/kubeadm", "-cf", d + "/" + recovery::KubeadmArchiveName(m), "etcdname", "ha.yaml"})) return false;
    if (!RealTar({"-C", d + "/kubernetes", "-cf", d + "/" + recovery::KubernetesArchiveName(m), "pki"})) return false;
    std::vector<std::string> inner = {"-C", d, "-cf", work + "/" + recovery::NodeArchiveName(m, 1), recovery::KubeadmArchiveName(m)};
    if (layout.without_inner != m) inner.push_back(recovery::KubernetesArchiveName(m));
    if (!RealTar(inner)) return false;
    top.push_back(recovery::NodeArchiveName(m, 1));
  }
  if (layout.snapshot) {
    Write(work + "/etcd/etcd-snap.db", *layout.snapshot);
    top.push_back("etcd");
  }
  // "etcd" in top stands for etcd/etcd-snap.db, the one file recorded for that directory; each
  // hash is taken from the file on disk.
  if (layout.manifest) {
    recovery::BackupManifest m;
    m.created = "2027-01-15T10:00:00Z";
    m.release = "v1.13.5";
    m.tool = "test";
    m.masters = layout.masters;
    m.etcd.master = layout.masters.empty() ? "" : layout.masters.front();
    for (const std::string& name : top) {
      const std::string file = name == "etcd" ? "etcd/etcd-snap.db" : name;
      auto e = recovery::HashFile(work + "/" + file, file);
      if (!e) return false;
      m.entries.push_back(*e);
    }
    for (const BackupLayout::Entry& x : layout.extra) {
      // Extra regular entries are hashed through the scratch file .extra, which each one
      // overwrites; symlinks get no manifest entry, and a leading "./" is dropped from the
      // recorded name, so "./a" is recorded as "a" while the archive keeps "./a".
      if (!x.symlink.empty()) continue;
      Write(work + "/.extra", x.content);
      auto e = recovery::HashFile(work + "/.extra", x.name.starts_with("./") ? x.name.substr(2) : x.name);
      if (!e) return false;
      m.entries.push_back(*e);
    }
    Write(work + "/manifest.json", recovery::ManifestJson(m));
  }
  std::vector<std::string> args = {"-C", work, "-cf", archive};
  args.insert(args.end(), top.begin(), top.end());
  // Without extra entries tar packs the top list as is, the whole etcd directory included.
  if (layout.extra.empty()) {
    if (layout.manifest) args.push_back("manifest.json");
    return RealTar(args);
  }
  // With entries no tar command writes as asked: the whole archive through the tar library's writer.
  struct archive* a = archive_write_new();
  // ok turns false at the first failed call and every later header and data write is then skipped,
  // though entries are still created and freed.
  bool ok = archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, archive.c_str()) == ARCHIVE_OK;
  auto add = [&](const std::string& name, const std::string& content, const std::string& symlink) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, symlink.empty() ? AE_IFREG : AE_IFLNK);
    archive_entry_set_perm(e, 0644);
    if (!symlink.empty()) archive_entry_set_symlink(e, symlink.c_str());
    // Symlinks carry no data, so their size is 0 and nothing is written after the header.
    archive_entry_set_size(e, symlink.empty() ? static_cast<la_int64_t>(content.size()) : 0);
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && !content.empty()) {
      ok = archive_write_data(a, content.data(), content.size()) == static_cast<la_ssize_t>(content.size());
    }
    archive_entry_free(e);
  };
  for (const std::string& name : top) {
    if (name == "etcd") {
      add("etcd/etcd-snap.db", Slurp(work + "/etcd/etcd-snap.db"), "");
    } else {
      add(name, Slurp(work + "/" + name), "");
    }
  }
  for (const BackupLayout::Entry& x : layout.extra) add(x.name, x.content, x.symlink);
  if (layout.manifest) add("manifest.json", Slurp(work + "/manifest.json"), "");
  // Close runs before ok is tested, so the archive is closed even after a failed write.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The result travels back through a descriptor opened before InPrivateMounts, so it reaches the
// file whatever the mounts made inside hide under the paths. Each directory in dirs is created and
// gets a fresh tmpfs; a failed mkstemp, mount or short write gives nullopt, and once created the
// temporary file is removed either way.
std::optional<std::string> RunIsolated(const std::vector<std::string>& dirs, const std::function<std::string()>& body) {
  char tmpl[] = "/tmp/corvane-isolated-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  const bool ok = InPrivateMounts("/tmp", [&] {
    for (const std::string& dir : dirs) {
      fs::create_directories(dir);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) return false;
    }
    const std::string text = body();
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  std::string text = Slurp(tmpl);
  ::close(fd);
  fs::remove(tmpl);
  if (!ok) return std::nullopt;
  return text;
}

// A new directory with a unique suffix, or an empty string when mkdtemp fails.
std::string TempDir() {
  char tmpl[] = "/tmp/corvane-dr-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? std::string(d) : std::string();
}

}  // namespace corvane::testing
