/*
 * Reads whole files and lists a directory's regular files by extension. Each system failure
 * becomes an Error whose text names the call, the path and the errno text from ErrnoText.
 * ReadWholeFile closes its descriptor on every return, and GetFiles hands the directory stream to
 * a unique_ptr so closedir runs on each exit.
 */
#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace corvane::utils {

std::string ErrnoText(int e) {
  char buf[256];
  // strerror_r's result is copied rather than buf, because the text it points to need not be in
  // buf.
  return std::string(strerror_r(e, buf, sizeof buf));
}

Result<std::string> ReadWholeFile(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + p + ": " + ErrnoText(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail("read " + p + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::vector<FileEntry>> GetFiles(std::string_view dir, std::string_view ext) {
  std::string path(dir);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return Fail("open " + path + ": " + ErrnoText(errno));
  std::vector<FileEntry> out;
  int dfd = ::dirfd(d.get());
  while (true) {
    // readdir returns nullptr both at the end and on error, so errno is cleared first and only a
    // nonzero errno afterwards means an error.
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail("readdirent " + path + ": " + ErrnoText(errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    // The extension starts at the last dot: with ext ".yaml", "a.b.yaml" matches, but "a.yaml.bak"
    // and a name without a dot do not.
    if (dot == std::string_view::npos || name.substr(dot) != ext) continue;
    struct stat st{};
    // With AT_SYMLINK_NOFOLLOW a symbolic link is examined itself, so it is skipped as not
    // regular; an entry that fails fstatat is skipped without error.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    FileEntry e;
    e.name = std::string(name);
    e.size = static_cast<std::uintmax_t>(st.st_size);
    e.mode = st.st_mode;
    e.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    out.push_back(std::move(e));
  }
  if (out.empty()) return Fail("no files where found in" + path);
  // readdir gives no set order, so the list is sorted by name.
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace corvane::utils
