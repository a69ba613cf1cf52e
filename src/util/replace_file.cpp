/*
 * Writes files through a hidden temporary beside the target and renames it over the target, so the
 * target holds either its old content or the new. ReplaceFile keeps the existing file's permission
 * bits. WriteFileAtomic applies a given owner and mode, then flushes the directory with
 * SyncDirectory so that the rename itself survives a crash. OwnershipOf reads an existing file's
 * owner and mode in the form WriteFileAtomic takes.
 */
#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/files.hpp"

namespace corvane::utils {

std::string ReplacementName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The temporary stays in path's own directory, so the rename never moves it across file systems:
  // "/etc/k/a.yaml" gives "/etc/k/.a.yaml.corvane-new", and "a.yaml" gives ".a.yaml.corvane-new".
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.corvane-new", dir, name);
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t new_mode) {
  mode_t mode = new_mode;
  struct stat st{};
  // Only the permission bits (07777) are taken from the old file; when stat fails, for example
  // because there is no file yet, new_mode is used.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string temp = ReplacementName(path);
  ::unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW makes open fail rather than write through an existing file or symbolic
  // link of that name; mode 0600 holds until fchmod.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", temp, ErrnoText(errno)));
  auto failed = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 sets no errno, so it is reported as EIO; a partial write continues from
    // done.
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before the rename, so the data is on disk before the name points at it.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
  }
  return Ok();
}

Result<FileOwnership> OwnershipOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  return FileOwnership{.mode = static_cast<mode_t>(st.st_mode & 07777), .uid = st.st_uid, .gid = st.st_gid};
}

Status SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("sync {}: {}", dir, ErrnoText(errno)));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(fmt::format("sync {}: {}", dir, ErrnoText(e)));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, const FileOwnership& ownership) {
  const std::string temp = ReplacementName(path);
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", temp, ErrnoText(errno)));
  auto failed = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The owner first: a change of owner clears the set-ID bits, which the mode then sets again.
  if (::fchown(fd, ownership.uid, ownership.gid) != 0 || ::fchmod(fd, ownership.mode) != 0 || ::fsync(fd) != 0) {
    return failed(errno);
  }
  // close can report a deferred write error, so it is checked before the rename makes the new
  // content visible.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
  }
  const std::size_t slash = path.rfind('/');
  // The directory is the part of path before its last slash: "a.yaml" gives ".", "/a.yaml" gives
  // "/", and "/etc/k/a.yaml" gives "/etc/k".
  return SyncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace corvane::utils
