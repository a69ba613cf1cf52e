/*
 * Unpacks tar archives into a directory while refusing any entry that could land outside it. Every
 * public entry point goes through untarInto. It reads entries one at a time from TarReader, checks
 * and cleans each name, then either opens a directory through the TargetDir root or writes a file
 * with writeFile, relative to its parent's descriptor. extractOnly and the Into variants open the
 * root up front through openTarget; Untar and UntarWritten open it when the first entry needs a
 * directory. A process-wide UnpackWatch, swapped in and out by ScopedUnpackWatch, is called at the
 * start of every unpacking.
 */
#include "tar/untar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "tar/target_dir.hpp"
#include "tar/tar_reader.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::tar {
namespace {

// Lexical clean of a slash-separated path: no empty or "." components, ".." resolved where it can be.
// "" becomes "."; a rooted path stays rooted.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs while start <= size so that the part after the last slash is seen. A trailing
  // slash gives an empty part, which is skipped. When no slash is left, start becomes size+1 and
  // the loop ends.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." drops a real component. With nothing to drop, it is kept only in relative paths:
    // "a/./b/../c" gives "a/c", "../x" stays "../x", and "/../x" gives "/x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  // A relative input that collapses fully, such as "a/..", gives "." rather than "".
  if (out.empty()) out = ".";
  return out;
}

std::string joinClean(std::string_view dir, std::string_view name) {
  // With an empty dir the name is cleaned alone, so the result has no leading "./".
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// The name rules: what could leave the target directory is refused.
bool invalidName(std::string_view name) {
  // Only the raw name is tested here. A bare ".." contains no "../", so it passes and is caught by
  // the cleaned-name test in untarInto.
  return name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/' ||
         name.find("../") != std::string_view::npos;
}

// The mode in symbolic form: type letters, then the nine permission letters.
std::string symbolicMode(mode_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += "Dc"; break;
    case S_IFREG: break;
    case S_IFLNK: out += 'L'; break;
    default: out += '?'; break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* letters = "rwxrwxrwx";
  // Bit 8 is the owner's read bit, so index 8-bit walks "rwxrwxrwx" from left to right. For
  // example, 0644 gives "rw-r--r--", and a regular file adds the "-" placeholder in front.
  for (int bit = 8; bit >= 0; --bit) out += (mode & (1u << bit)) ? letters[8 - bit] : '-';
  return out;
}

UnpackWatch& unpackWatch() {
  // A function-local static, created on first use and shared by untarInto and ScopedUnpackWatch.
  static UnpackWatch watch;
  return watch;
}

// Writes one entry's content into leaf below dirfd. Fails with the final message, already logged.
Status writeFile(TarReader& reader, int dirfd, const std::string& leaf, const std::string& path, mode_t perm,
                 std::int64_t expected, bool copy) {
  // O_NOFOLLOW makes a symbolic link at leaf fail with ELOOP. The parents were already opened
  // through TargetDir, so only leaf is resolved here. perm applies only to a new file; an existing
  // one is truncated and keeps its mode.
  int fd = ::openat(dirfd, leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    perm);
  if (fd < 0) {
    if (errno == ELOOP) return utils::FailLogged("open " + path + ": is a symbolic link, which is never followed");
    return utils::FailLogged("open " + path + ": " + utils::ErrnoText(errno));
  }
  struct stat st{};
  // openat can succeed on an existing FIFO or device (O_NONBLOCK keeps that open from waiting), so
  // fstat refuses anything that is not a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return utils::FailLogged("open " + path + ": not a regular file");
  }

  std::int64_t written = 0;
  std::optional<std::string> copy_error;
  // Hard-link entries pass copy=false and expected=0, so the file is created or truncated empty
  // and the byte check compares 0 with 0.
  if (copy) {
    auto copied = reader.CopyTo(fd);
    if (copied) {
      written = *copied;
    } else {
      copy_error = copied.error().text();
    }
  }
  // The descriptor is closed on every path. A close error is reported only when the copy
  // succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && !copy_error) copy_error = utils::ErrnoText(errno);
  if (copy_error) return utils::FailLogged("error writing to " + path + ": " + *copy_error);
  // This catches a short copy reported as success, such as 100 bytes written for a 4096-byte
  // entry.
  if (written != expected) return utils::FailLogged(fmt::format("only wrote {} bytes to {}; expected {}", written, path, expected));
  return Ok();
}

// Unpacks into target; root is the already opened target, or empty to open (and make) it when the first
// entry needs it.
// The relative paths of the files written are added to *written when it is given; entries `take` refuses
// are passed over.
Status untarInto(const std::string& archive, const std::string& target, std::optional<TargetDir> root,
                 std::vector<std::string>* written = nullptr, const EntryFilter& take = {}) {
  // The watch runs before the archive is opened, so it also counts unpackings whose archive cannot
  // be opened.
  if (unpackWatch()) unpackWatch()(archive, target);
  auto opened = TarReader::Open(archive);
  if (!opened) return utils::FailLogged(opened.error().text());
  TarReader& reader = *opened;

  // Directories (relative to the target, "" for the target itself) made or checked during this call.
  std::unordered_set<std::string> made;
  if (root) made.insert("");
  // When no root was given, the first call opens or makes the target; an empty archive therefore
  // never makes it. Dir's second argument is true only the first time this call asks for a
  // relative path; later requests rely on the mark in made.
  auto dirFd = [&](const std::string& rel) -> Result<int> {
    if (!root) {
      TRY_ASSIGN(TargetDir d, TargetDir::OpenOrMake(target));
      root.emplace(std::move(d));
      made.insert("");
    }
    bool known = made.contains(rel);
    TRY_ASSIGN(int fd, root->Dir(rel, !known));
    if (!known) made.insert(rel);
    return fd;
  };

  while (true) {
    auto next = reader.Next();
    if (!next) {
      olog::Log("tar reading error: " + next.error().text());
      return Fail(Error("tar error: " + next.error().text(), next.error()));
    }
    // An empty inner value marks the end of the archive.
    if (!*next) return Ok();
    const TarEntry& entry = **next;

    std::string rel = cleanPath(entry.name);
    // Both forms are tested: the raw name for "\", a leading "/" and "../", and the cleaned name
    // for a bare ".." or a leading "../".
    if (invalidName(entry.name) || rel == ".." || utils::HasPrefix(rel, "../")) {
      return utils::FailLogged("tar contained invalid name error " + utils::Quote(entry.name));
    }
    // The target itself becomes "", so the filter and dirFd see it as the root.
    if (rel == ".") rel.clear();
    // The filter runs after the name checks, so an entry it refuses still fails the call when its
    // name is invalid.
    if (take && !take(rel)) continue;
    // Built from the raw name and used only in messages.
    std::string path = joinClean(target, entry.name);

    switch (entry.kind) {
      case EntryKind::kDirectory: {
        auto fd = dirFd(rel);
        if (!fd) return utils::FailLogged(fd.error().text());
        break;
      }
      case EntryKind::kSymlink:
        break;
      case EntryKind::kSpecial:
        return utils::FailLogged(
            fmt::format("tar file entry {} contained unsupported file type {}", entry.name, symbolicMode(entry.mode)));
      case EntryKind::kRegular:
      case EntryKind::kHardLink: {
        // A file entry naming the target itself, such as "./", fails as opening a directory would.
        if (rel.empty()) return utils::FailLogged("open " + path + ": " + utils::ErrnoText(EISDIR));
        // "a/b/c" splits into parent "a/b" and leaf "c"; "c" gives parent "" and leaf "c".
        size_t slash = rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
        std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        auto fd = dirFd(parent);
        if (!fd) return utils::FailLogged(fd.error().text());
        bool hard = entry.kind == EntryKind::kHardLink;
        // Only the nine permission bits are passed, so setuid, setgid and sticky bits are dropped.
        TRY_STATUS(writeFile(reader, *fd, leaf, path, entry.mode & 0777, hard ? 0 : entry.size, !hard));
        // A name that appears twice in the archive is pushed twice; the callers remove duplicates
        // with sortedUnique.
        if (written) written->push_back(rel);
        break;
      }
    }
  }
}

// The target of extractOnly, made and opened. Inside the fixed extraction directory it is reached
// through that directory only.
Result<TargetDir> openTarget(const std::string& target) {
  // Both paths are cleaned so that "E/./a/" matches. The prefix includes "/" so a sibling such as
  // "E2" is not taken for a subdirectory. For extraction directory E, the target "E/a/b" opens E
  // and then Sub("a/b").
  std::string clean = cleanPath(target);
  std::string extract = cleanPath(paths::kExtractDir);
  if (clean == extract) return TargetDir::OpenExtractDir();
  if (utils::HasPrefix(clean, extract + "/")) {
    TRY_ASSIGN(TargetDir dir, TargetDir::OpenExtractDir());
    return dir.Sub(clean.substr(extract.size() + 1), target);
  }
  return TargetDir::OpenOrMake(target);
}

// Names in name order, each once.
std::vector<std::string> sortedUnique(std::vector<std::string> names) {
  // Sorting comes first because std::unique drops only adjacent duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// std::exchange installs the new watch and keeps the old one in saved_. The destructor puts it
// back, so nested scopes unwind in reverse order.
ScopedUnpackWatch::ScopedUnpackWatch(UnpackWatch watch) : saved_(std::exchange(unpackWatch(), std::move(watch))) {}

ScopedUnpackWatch::~ScopedUnpackWatch() { unpackWatch() = std::move(saved_); }

Status Untar(const std::string& archive, const std::string& target) { return untarInto(archive, target, std::nullopt); }

Status extractOnly(const std::string& archive, const std::string& target) {
  // The target is made before the archive is read, so it exists even when the archive is empty or
  // unreadable.
  auto root = openTarget(target);
  if (!root) return utils::FailLogged(root.error().text());
  auto st = untarInto(archive, target, std::move(*root));
  if (!st) {
    std::string text = "untar failed: " + st.error().text();
    olog::Log(text);
    return Fail(Error(text, st.error()));
  }
  return Ok();
}

Result<std::vector<std::string>> UntarWritten(const std::string& archive, const std::string& target) {
  std::vector<std::string> written;
  TRY_STATUS(untarInto(archive, target, std::nullopt, &written));
  return sortedUnique(std::move(written));
}

Result<std::vector<std::string>> extractOnlyWritten(const std::string& archive, const std::string& target) {
  auto root = openTarget(target);
  if (!root) {
    olog::Log(root.error().text());
    return Fail(root.error());
  }
  std::vector<std::string> written;
  auto st = untarInto(archive, target, std::move(*root), &written);
  if (!st) {
    std::string text = "untar failed: " + st.error().text();
    olog::Log(text);
    return Fail(Error(text, st.error()));
  }
  return sortedUnique(std::move(written));
}

Result<std::vector<std::string>> UntarWrittenInto(const std::string& archive, const std::string& dir,
                                                  const EntryFilter& take) {
  TRY_ASSIGN(TargetDir root, openTarget(dir));
  std::vector<std::string> written;
  TRY_STATUS(untarInto(archive, dir, std::move(root), &written, take));
  return sortedUnique(std::move(written));
}

}  // namespace corvane::tar
