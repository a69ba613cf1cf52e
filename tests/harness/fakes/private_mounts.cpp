#include "harness/fakes/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane::testing {
namespace {

// The checkout and the build: tests read scripts and run programs from them, wherever they lie (a clone
// under /tmp included).
constexpr std::string_view kKeptVisible[] = {CORVANE_SOURCE_DIR, CORVANE_BUILD_DIR};

bool Under(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/' || dir.ends_with('/'));
}

// Mounts tmpfs over hide, then puts back every directory of kKeptVisible that lay beneath it (opened
// before, bound again through its descriptor).
bool HideKeepingTheTree(const std::string& hide) {
  struct Kept {
    std::string path;
    int fd;
  };
  std::vector<Kept> kept;
  for (std::string_view dir : kKeptVisible) {
    if (!Under(dir, hide)) continue;
    const int fd = ::open(std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    kept.push_back({std::string(dir), fd});
  }
  if (::mount("tmpfs", hide.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  for (const Kept& k : kept) {
    std::error_code ec;
    std::filesystem::create_directories(k.path, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(k.fd);
    if (ec || ::mount(from.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    ::close(k.fd);
  }
  return true;
}

}  // namespace

bool InPrivateMounts(const std::string& hide, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              HideKeepingTheTree(hide) && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::testing
