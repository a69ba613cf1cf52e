#include "recovery/etcd_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "console/log.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// "." stops at a line end: RE2 leaves the newline out of "." unless told otherwise. The text is read as
// Latin-1, so that "." takes any other byte: in UTF-8 mode a byte that is not UTF-8 would end the match
// before the end of the line.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
const RE2& initialCluster() {
  static const RE2 re("initial-cluster=.*", bytewise());
  return re;
}
const RE2& initialClusterState() {
  static const RE2 re("initial-cluster-state=.*", bytewise());
  return re;
}

// Every match of re in text replaced by the literal `with`.
std::string replaceAllLiteral(std::string text, const RE2& re, std::string_view with) {
  // RE2's rewrite strings treat "\" specially; escape so the value is taken as it is.
  const std::string rewrite = utils::ReplaceAll(with, "\\", "\\\\");
  RE2::GlobalReplace(&text, re, rewrite);
  return text;
}

// Writes content to a new file beside path and renames it over path, so a crash leaves either the old
// manifest or the new one, never a truncated one. The new file keeps the mode of the one it replaces
// (0600 when there was none).
Status replaceWhole(const std::string& path, std::string_view content) {
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string temp = path + ".corvane-new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", temp, utils::ErrnoText(errno)));
  auto failed = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, utils::ErrnoText(e)));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, utils::ErrnoText(e)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path, utils::ErrnoText(e)));
  }
  return Ok();
}

}  // namespace

std::string rewriteEtcdManifest(std::string_view text, std::string_view cluster, std::size_t masters) {
  std::string out(text);
  if (utils::Split(cluster, ",").size() == masters) {
    out = replaceAllLiteral(std::move(out), initialCluster(), "initial-cluster=" + std::string(cluster));
  } else {
    re2::StringPiece first;
    static const RE2 firstMatch("(" + initialCluster().pattern() + ")", bytewise());
    if (RE2::PartialMatch(out, firstMatch, &first)) {
      const std::string existing(first.data(), first.size());
      out = replaceAllLiteral(std::move(out), initialCluster(), existing + "," + std::string(cluster));
    }
  }
  return replaceAllLiteral(std::move(out), initialClusterState(), "initial-cluster-state=existing");
}

Status FixEtcdManifests(const std::string& cluster, std::size_t masters) {
  const std::string path(paths::kEtcdManifest);
  auto text = utils::ReadWholeFile(path);
  if (!text) {
    olog::Log(text.error().text());
    return Fail(text.error());
  }
  if (Status st = replaceWhole(path, rewriteEtcdManifest(*text, cluster, masters)); !st) {
    olog::Log(st.error().text());
    return st;
  }
  return Ok();
}

}  // namespace corvane::recovery
