#include "recovery/restore_workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "tar/target_dir.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::recovery {
namespace {

constexpr std::string_view kLockName = "restore.lock";
constexpr std::string_view kDirPrefix = "restore-";
// Attempts at taking a lock file that the holder before removed meanwhile.
constexpr int kLockAttempts = 10;
// How often a held lock is tried again while a restore waits for it.
constexpr std::chrono::milliseconds kLockPoll{500};

std::string extractDir() {
  std::string dir(paths::kExtractDir);
  if (!dir.ends_with('/')) dir += '/';
  return dir;
}

// Takes the lock file below dirfd. The holder removes the file while it still holds the lock, so a lock
// taken on a file that is no longer the one named there is let go and taken again on the new one.
Result<int> takeLock(int dirfd, const std::string& path) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = ::openat(dirfd, std::string(kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return utils::FailLogged(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
    // Held by a restore that may be gone: another master's holder lets go once its caller's beats stop.
    int err = 0;
    for (auto waited = std::chrono::milliseconds(0);; waited += kLockPoll) {
      err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
      if (err != EWOULDBLOCK || waited >= LockTimes{}.wait) break;
      if (waited.count() == 0) olog::Log(fmt::format("{} is locked; waiting for it", path));
      utils::Sleep(kLockPoll);
    }
    if (err != 0) {
      ::close(fd);
      if (err == EWOULDBLOCK) return utils::FailLogged(fmt::format("another restore is running on this node: {} is locked", path));
      return utils::FailLogged(fmt::format("flock {}: {}", path, utils::ErrnoText(err)));
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::fstatat(dirfd, std::string(kLockName).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return utils::FailLogged(fmt::format("flock {}: the lock file keeps being replaced", path));
}

}  // namespace

std::string RestoreLockPath() { return extractDir() + std::string(kLockName); }

std::string KeptLine(std::string_view where) {
  return fmt::format("the files unpacked for this restore are kept in {} (for root only)\n", where);
}

Result<RestoreWorkspace> RestoreWorkspace::Open() {
  auto base = tar::TargetDir::OpenExtractDir();
  if (!base) return utils::FailLogged(base.error().text());
  auto root = base->Dir("", false);
  if (!root) return utils::FailLogged(root.error().text());
  TRY_ASSIGN(int lock, takeLock(*root, RestoreLockPath()));
  RestoreWorkspace ws(lock, "");
  // Made through the opened extraction directory's own /proc entry: the directory that was checked.
  const std::string self = fmt::format("/proc/self/fd/{}/{}XXXXXX", *root, kDirPrefix);
  std::string pattern = self;
  if (::mkdtemp(pattern.data()) == nullptr) {
    return utils::FailLogged(fmt::format("mkdtemp {}{}XXXXXX: {}", extractDir(), kDirPrefix, utils::ErrnoText(errno)));
  }
  ws.dir_ = extractDir() + pattern.substr(pattern.rfind('/') + 1) + "/";
  return ws;
}

RestoreWorkspace::RestoreWorkspace(RestoreWorkspace&& other) noexcept
    : lock_fd_(other.lock_fd_), dir_(std::move(other.dir_)) {
  other.lock_fd_ = -1;
  other.dir_.clear();
}

RestoreWorkspace::~RestoreWorkspace() { release(); }

void RestoreWorkspace::release() {
  if (lock_fd_ < 0) return;
  // Removed while still held: whoever opened it meanwhile finds it is no longer the named one.
  const std::string lock = RestoreLockPath();
  ::unlink(lock.c_str());
  ::close(lock_fd_);
  lock_fd_ = -1;
}

void RestoreWorkspace::Close(bool succeeded) {
  if (lock_fd_ < 0) return;
  if (!dir_.empty()) {
    if (succeeded) {
      // What was unpacked holds the cluster's keys and its whole database: nothing of it stays.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (ec) {
        olog::Log(fmt::format("remove {}: {}", dir_, ec.message()));
        olog::Out(KeptLine(dir_));
      }
    } else if (std::error_code ec; std::filesystem::is_empty(dir_, ec) && !ec) {
      // Nothing was unpacked: nothing to keep.
      std::filesystem::remove(dir_, ec);
    } else {
      olog::Out(KeptLine(dir_));
    }
  }
  release();
}

std::string RemoteWorkspaceCommand(const LockTimes& times) {
  const std::string d = extractDir().substr(0, extractDir().size() - 1);
  const std::string script = fmt::format(
      "d={0}\n"
      "l=$d/{1}\n"
      "umask 077\n"
      "if [ -L \"$d\" ]; then echo \"extraction directory $d/ is a symbolic link; refusing to use it\" >&2; exit 1; fi\n"
      "[ -d \"$d\" ] || mkdir \"$d\" || exit 1\n"
      "if [ \"$(stat -c %u \"$d\")\" != \"$(id -u)\" ]; then\n"
      "  echo \"extraction directory $d/ belongs to another user; refusing to use it\" >&2; exit 1\n"
      "fi\n"
      "chmod 700 \"$d\" || exit 1\n"
      // The holder removes the file while it still holds the lock: a lock taken on a file no longer named
      // there is let go and taken again.
      "i=0\n"
      "while :; do\n"
      "  exec 9>>\"$l\" || exit 1\n"
      "  flock -w {4} 9 || {{ echo \"another restore is running on this node: $l is locked\" >&2; exit 1; }}\n"
      "  [ \"$(stat -L -c %d:%i /proc/$$/fd/9)\" = \"$(stat -c %d:%i \"$l\" 2>/dev/null)\" ] && break\n"
      "  exec 9>&-\n"
      "  i=$((i + 1)); [ $i -lt {2} ] || {{ echo \"flock $l: the lock file keeps being replaced\" >&2; exit 1; }}\n"
      "done\n"
      "w=$(mktemp -d \"$d/{3}XXXXXX\") || exit 1\n"
      "echo \"$w/\"\n"
      // Held while the restore's beats arrive: its session ends (the input ends), or it was cut off or
      // killed (the beats stop).
      "while IFS= read -r -t {5} _; do :; done\n"
      "rm -f \"$l\"\n",
      d, kLockName, kLockAttempts, kDirPrefix, times.wait.count(), times.silence.count());
  // bash for its timed read, whatever the login shell.
  return "exec bash -c " + utils::ShellWord(script);
}

Result<RemoteWorkspace> RemoteWorkspace::Open(const exec::SshConfig& ssh, const std::string& node) {
  exec::RemoteStarted started = exec::RemoteStart(ssh, node + ":22", RemoteWorkspaceCommand());
  if (started.output.error) {
    olog::Log(fmt::format("restore directory on {}: {} {} {}", node, started.output.Stdout, started.output.Stderr,
                          started.output.error->text()));
    const std::string said = utils::TrimSpace(started.output.Stderr);
    return utils::FailLogged(fmt::format("{}: {}", node, said.empty() ? started.output.error->text() : said));
  }
  const std::string dir = utils::TrimSpace(started.output.Stdout);
  const std::string prefix = extractDir() + std::string(kDirPrefix);
  // Only a name as mktemp makes it: it goes into remote command lines and an rm -rf.
  bool plain = dir.starts_with(prefix) && dir.ends_with('/') && dir.size() > prefix.size() + 1;
  for (char c : dir.substr(prefix.size())) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '/');
  }
  if (!plain || dir.find('/', prefix.size()) != dir.size() - 1) {
    return utils::FailLogged(fmt::format("{}: unexpected restore directory {}", node, utils::Quote(dir)));
  }
  return RemoteWorkspace(node, dir, std::move(started.session));
}

void RemoteWorkspace::Close(const exec::SshConfig& ssh, bool succeeded) {
  if (!session_) return;
  if (succeeded) {
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, node_ + ":22", "rm -rf -- " + utils::ShellWord(dir_));
    if (r.error) {
      olog::Log(fmt::format("remote rm -rf {} error {} {} {}:22 {}", dir_, r.Stdout, r.Stderr, node_, r.error->text()));
      olog::Out(KeptLine(node_ + ":" + dir_));
    }
  } else {
    olog::Out(KeptLine(node_ + ":" + dir_));
  }
  session_.reset();
}

}  // namespace corvane::recovery
