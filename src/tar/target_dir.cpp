/*
 * Holds directory descriptors that entries are written beneath, and resolves paths below them one
 * component at a time with openat, never through a symbolic link. OpenOrMake and OpenExtractDir
 * produce the root descriptor. Dir walks from that root and keeps the last resolved descriptor in
 * cached_fd_; dropCache closes it on a different request, on assignment and on destruction. Sub
 * duplicates a resolved descriptor into an independent TargetDir.
 */
#include "tar/target_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "paths.hpp"
#include "util/files.hpp"

namespace corvane::tar {
namespace {

// O_PATH gives a descriptor used only as an anchor for *at calls. O_NOFOLLOW refuses a final link,
// and O_DIRECTORY refuses anything that is not a directory.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joinPath(std::string_view dir, std::string_view rel) {
  if (rel.empty()) return std::string(dir);
  if (dir.empty()) return std::string(rel);
  if (dir.back() == '/') return std::string(dir) + std::string(rel);
  return std::string(dir) + "/" + std::string(rel);
}

// Opens one directory component below dirfd without following a link, making it first when asked.
// Returns the descriptor or the errno of the failure; ELOOP marks a symbolic link.
int openComponent(int dirfd, const std::string& name, bool make, int& err) {
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && make) {
    // EEXIST after ENOENT means the component appeared in between. The second openat still checks
    // what it is.
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      err = errno;
      return -1;
    }
    fd = ::openat(dirfd, name.c_str(), kDirFlags);
  }
  if (fd >= 0) return fd;
  err = errno;
  // A link can fail here as ENOTDIR, so fstatat without following tells it apart and reports
  // ELOOP, giving the symbolic-link message.
  if (err == ENOTDIR) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  }
  return -1;
}

std::string componentError(const std::string& path, int err) {
  if (err == ELOOP) return "mkdir " + path + ": is a symbolic link, which is never followed";
  return "mkdir " + path + ": " + utils::ErrnoText(err);
}

}  // namespace

Result<TargetDir> TargetDir::OpenOrMake(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Make the missing parents, in order, as the path names them.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos != path.size() && path[pos] != '/') continue;
      std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix.back() == '/') continue;
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + prefix + ": " + utils::ErrnoText(errno));
      }
    }
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Fail("open " + path + ": " + utils::ErrnoText(errno));
  return TargetDir(fd, path);
}

Result<TargetDir> TargetDir::OpenExtractDir() {
  std::string path(paths::kExtractDir);
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  int fd = ::open(bare.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + path + ": " + utils::ErrnoText(errno));
    }
    fd = ::open(bare.c_str(), kDirFlags);
  }
  if (fd < 0) {
    int err = errno;
    struct stat st{};
    // Only ELOOP or ENOTDIR leads to lstat, which tells a link apart from another kind of file.
    // Any other errno is reported as it is.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(bare.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail("extraction directory " + path + " is a symbolic link; refusing to use it");
      return Fail("extraction directory " + path + " is not a directory");
    }
    return Fail("open " + path + ": " + utils::ErrnoText(err));
  }
  TargetDir dir(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + utils::ErrnoText(errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("extraction directory {} belongs to user {}, not to this user; refusing to use it", path,
                            st.st_uid));
  }
  // What is unpacked here (keys, kubeconfigs, the cluster's database) is for this user alone: a directory
  // left with a mode that lets others in is made private before anything is written. The change goes
  // through the descriptor's own /proc entry, so it reaches the directory that was opened and checked.
  if ((st.st_mode & 07777) != 0700) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::chmod(self.c_str(), 0700) != 0) return Fail("chmod " + path + ": " + utils::ErrnoText(errno));
  }
  return dir;
}

TargetDir::TargetDir(TargetDir&& other) noexcept
    : root_(other.root_), path_(std::move(other.path_)), cached_rel_(std::move(other.cached_rel_)),
      cached_fd_(other.cached_fd_) {
  other.root_ = -1;
  other.cached_fd_ = -1;
}

TargetDir& TargetDir::operator=(TargetDir&& other) noexcept {
  if (this != &other) {
    // The cache and the root are closed before other's descriptors are taken. Other is then left
    // with -1 in both, so its destructor closes nothing.
    dropCache();
    if (root_ >= 0) ::close(root_);
    root_ = other.root_;
    path_ = std::move(other.path_);
    cached_rel_ = std::move(other.cached_rel_);
    cached_fd_ = other.cached_fd_;
    other.root_ = -1;
    other.cached_fd_ = -1;
  }
  return *this;
}

TargetDir::~TargetDir() {
  dropCache();
  if (root_ >= 0) ::close(root_);
}

void TargetDir::dropCache() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_rel_.clear();
}

Result<int> TargetDir::Dir(std::string_view rel, bool make) {
  if (rel.empty()) return root_;
  if (cached_fd_ >= 0 && rel == cached_rel_) return cached_fd_;
  dropCache();
  int cur = root_;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string name(rel.substr(start, end - start));
    int err = 0;
    int next = openComponent(cur, name, make, err);
    // For "a/b": a is opened from the root, b is opened from a, a is closed, and b is cached. The
    // root itself is never closed here, since the object keeps it.
    if (cur != root_) ::close(cur);
    if (next < 0) return Fail(componentError(joinPath(path_, rel.substr(0, end)), err));
    cur = next;
    start = end + 1;
  }
  cached_fd_ = cur;
  cached_rel_ = std::string(rel);
  return cur;
}

Result<TargetDir> TargetDir::Sub(std::string_view rel, std::string new_path) {
  TRY_ASSIGN(int fd, Dir(rel, true));
  // The duplicate gives the new TargetDir a root of its own, since this object's cached descriptor
  // may be closed by its next Dir call.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail("open " + new_path + ": " + utils::ErrnoText(errno));
  return TargetDir(own, std::move(new_path));
}

}  // namespace corvane::tar
