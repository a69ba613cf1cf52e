#include "harness/lab/registry_seed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/empty_root.hpp"
#include "harness/hosts/registry.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// Bumped whenever the way images are made changes, so that storage made the old way is not used.
constexpr const char* kSeedFormat = "seed 1";

// What the images are made of: the names, and the identity (size and time) of every file copied in.
std::string SeedKey(const std::string& path, const std::vector<std::string>& names) {
  std::string text = std::string(kSeedFormat) + "\n" + path + "\n";
  std::vector<std::string> files = {kBusybox, "/usr/sbin/dockerd", "/usr/bin/docker-registry"};
  for (const std::string& name : names) {
    text += name + "\n";
    for (const std::string& program : ImagePrograms(name)) files.push_back(program);
  }
  for (const std::string& file : files) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const auto time = fs::last_write_time(file, ec).time_since_epoch().count();
    text += fmt::format("{} {} {}\n", file, ec ? 0 : size, ec ? 0 : time);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 12; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Fills a new registry's storage on loopback with an engine of its own, and copies it to `target`.
std::string Fill(const std::string& path, const std::vector<std::string>& names, const std::string& target) {
  Registry registry;
  if (!registry.ok()) return "the seed registry did not start:\n" + registry.StartupLog();
  DockerEngine engine;
  if (!engine.ok()) return "the seed registry's engine did not start:\n" + engine.StartupLog();
  for (const std::string& name : names) {
    const std::string ref = registry.address() + "/" + path + "/" + name;
    std::string why;
    if (!engine.ImportImage(ref, &why, ImagePrograms(name))) return "could not make " + ref + ": " + why;
    RunResult pushed = engine.Docker({"push", ref});
    if (pushed.status != 0) return "could not push " + ref + ": " + pushed.out + pushed.err;
  }
  // Every push has been answered, so the registry writes nothing more.
  std::error_code ec;
  fs::copy(registry.storage(), target, fs::copy_options::recursive, ec);
  return ec ? "could not copy the seed registry's storage: " + ec.message() : "";
}

}  // namespace

std::vector<std::string> ImagePrograms(const std::string& name) {
  if (name.starts_with("etcd:")) return {"/usr/bin/etcdctl", "/usr/bin/etcd"};
  return {};
}

std::string SeededRegistryStorage(const std::string& path, const std::vector<std::string>& names, std::string* why) {
  const fs::path root = fs::path(CORVANE_BUILD_DIR) / "lab-registry-seeds";
  const fs::path seed = root / SeedKey(path, names);
  std::error_code ec;
  if (fs::exists(seed / "docker")) return seed.string();
  fs::create_directories(root, ec);
  const int lock = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    *why = "cannot lock " + (root / "lock").string();
    return "";
  }
  std::string failed;
  if (!fs::exists(seed / "docker")) {
    // Nobody else is filling now: what an earlier filler left half made goes.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      if (entry.path().filename().string().find(".part") != std::string::npos) fs::remove_all(entry.path(), ec);
    }
    const fs::path part = seed.string() + ".part";
    failed = Fill(path, names, part);
    if (failed.empty()) {
      fs::rename(part, seed, ec);
      if (ec) failed = "could not keep the seed registry's storage: " + ec.message();
    }
    if (!failed.empty()) fs::remove_all(part, ec);
  }
  ::close(lock);
  if (!failed.empty()) {
    *why = failed;
    return "";
  }
  return seed.string();
}

}  // namespace corvane::testing
