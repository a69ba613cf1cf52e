#include "harness/fakes/backup_archives.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include "exec/spawn.hpp"
#include "harness/fakes/private_mounts.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

std::string ValidSnapshot(int pages) {
  std::string db(static_cast<size_t>(pages) * 512, '\0');
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>(i * 7 + 3);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(db.data()), db.size(), sum);
  return db + std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

bool RealTar(const std::vector<std::string>& args) {
  exec::SpawnOutcome o = exec::SpawnProcess({"tar", args, std::chrono::seconds(30)}, nullptr, nullptr);
  return o.started && o.exit_status == 0;
}

bool MakeRestoreArchive(const std::string& work, const std::string& archive, const BackupLayout& layout) {
  std::vector<std::string> top;
  for (const std::string& m : layout.masters) {
    const std::string d = work + "/" + m;
    Write(d + "/kubeadm/etcdname", "etcd-" + m + "\n");
    Write(d + "/kubeadm/ha.yaml", layout.description);
    Write(d + "/kubernetes/pki/ca.crt", "ca\n");
    if (!RealTar({"-C", d + "/kubeadm", "-cf", d + "/kubeadm-" + m + ".tar", "etcdname", "ha.yaml"})) return false;
    if (!RealTar({"-C", d + "/kubernetes", "-cf", d + "/kubernetes-" + m + ".tar", "pki"})) return false;
    std::vector<std::string> inner = {"-C", d, "-cf", work + "/backup-" + m + "-1.tar", "kubeadm-" + m + ".tar"};
    if (layout.without_inner != m) inner.push_back("kubernetes-" + m + ".tar");
    if (!RealTar(inner)) return false;
    top.push_back("backup-" + m + "-1.tar");
  }
  if (layout.snapshot) {
    Write(work + "/etcd/etcd-snap.db", *layout.snapshot);
    top.push_back("etcd");
  }
  std::vector<std::string> args = {"-C", work, "-cf", archive};
  args.insert(args.end(), top.begin(), top.end());
  if (layout.extra.empty()) return RealTar(args);
  // With entries no tar command writes as asked: the whole archive through the tar library's writer.
  struct archive* a = archive_write_new();
  bool ok = archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, archive.c_str()) == ARCHIVE_OK;
  auto add = [&](const std::string& name, const std::string& content, const std::string& symlink) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, symlink.empty() ? AE_IFREG : AE_IFLNK);
    archive_entry_set_perm(e, 0644);
    if (!symlink.empty()) archive_entry_set_symlink(e, symlink.c_str());
    archive_entry_set_size(e, symlink.empty() ? static_cast<la_int64_t>(content.size()) : 0);
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && !content.empty()) {
      ok = archive_write_data(a, content.data(), content.size()) == static_cast<la_ssize_t>(content.size());
    }
    archive_entry_free(e);
  };
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  for (const std::string& name : top) {
    if (name == "etcd") {
      add("etcd/etcd-snap.db", slurp(work + "/etcd/etcd-snap.db"), "");
    } else {
      add(name, slurp(work + "/" + name), "");
    }
  }
  for (const BackupLayout::Entry& x : layout.extra) add(x.name, x.content, x.symlink);
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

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
  std::ifstream in(tmpl, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::close(fd);
  fs::remove(tmpl);
  if (!ok) return std::nullopt;
  return ss.str();
}

std::string TempDir() {
  char tmpl[] = "/tmp/corvane-dr-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? std::string(d) : std::string();
}

}  // namespace corvane::testing
