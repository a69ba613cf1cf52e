/*
 * Wraps POSIX open, fchmod, read, write and close into Status-returning helpers that read, write
 * and copy whole local files. Each public function logs a failure before returning it, either
 * through Logged or with olog::Log directly. Every error text is built by SysError, so all of them
 * share one shape. Data goes out through WriteAll, which finishes partial and interrupted writes.
 * The output descriptor is closed by CloseChecked, so a failing close is reported as an error.
 */
#include "config/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "console/log.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace corvane::config {
namespace {

// Builds "<op> <path>: <ErrnoText of e>". The caller passes errno as captured right after its
// failing call.
Error SysError(std::string_view op, std::string_view path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, utils::ErrnoText(e)));
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // write may take fewer bytes than asked. The loop drops the part already written and retries
    // with the rest, and a write interrupted by a signal (EINTR) is simply retried.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status CloseChecked(utils::UniqueFd& fd, std::string_view path) {
  // release gives up the UniqueFd's hold on the descriptor, so the close result can be checked
  // here.
  if (::close(fd.release()) != 0) return std::unexpected(SysError("close", path, errno));
  return Ok();
}

// Returns the status unchanged, logging its text first when it holds an error.
Status Logged(Status s) {
  if (!s) olog::Log(s.error().text());
  return s;
}

}  // namespace

Result<std::string> ReadTextFile(std::string_view path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) olog::Log(text.error().text());
  return text;
}

Status WriteTextFile(std::string_view path, std::string_view text, mode_t mode) {
  std::string p(path);
  utils::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Logged(std::unexpected(SysError("open", path, errno)));
  // open applies mode only when it creates the file, and only after the umask. fchmod sets the
  // exact mode, including for a file that already existed.
  if (::fchmod(fd.get(), mode) != 0) return Logged(std::unexpected(SysError("chmod", path, errno)));
  if (auto w = WriteAll(fd.get(), text, path); !w) return Logged(w);
  return Logged(CloseChecked(fd, path));
}

Status CopyFile(std::string_view src, std::string_view dst, mode_t mode) {
  std::string s(src), d(dst);
  utils::UniqueFd in(::open(s.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Logged(std::unexpected(SysError("open", src, errno)));
  utils::UniqueFd out(::open(d.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Logged(std::unexpected(SysError("open", dst, errno)));
  if (::fchmod(out.get(), mode) != 0) return Logged(std::unexpected(SysError("chmod", dst, errno)));
  // The copy goes through a 64 KiB stack buffer. read returning 0 marks the end of src, and EINTR
  // is retried as in WriteAll.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Logged(std::unexpected(SysError("read", src, errno)));
    }
    if (n == 0) break;
    if (auto w = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst); !w) return Logged(w);
  }
  // Only the destination's close is checked; a read-side close is not.
  return Logged(CloseChecked(out, dst));
}

}  // namespace corvane::config
