#include "harness/fakes/backup_archives.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    Write(d + "/kubeadm/ha.yaml", "clusters: []\n");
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
  return RealTar(args);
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
