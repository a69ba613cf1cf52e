/*
 * Decides which old backup archives in a location are removed. ListBackupArchives keeps the
 * regular, non-link files whose names BackupArchiveName parses and that hold a top-level manifest.
 * It marks an archive verified when the size line of its ".verified" record (written by
 * WriteVerifiedRecord) equals the file's present size. ChooseArchivesToRemove orders the verified
 * archives newest first and picks those beyond keep, always sparing the archive just made.
 * PruneBackups unlinks them along with their records and packing folders, carrying on past
 * failures.
 */
#include "recovery/backup_retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "tar/tar_reader.hpp"
#include "recovery/backup_manifest.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// The top of the --keep range; six digits would allow up to 999999, so this cap is checked
// separately.
constexpr int kMostKept = 100000;

// A decimal number of at most `digits` digits, nothing else.
template <typename T>
std::optional<T> decimal(std::string_view text, std::size_t digits) {
  // Only ASCII digits pass, with no sign or spaces, though leading zeros are allowed ("007" gives
  // 7). A value within the digit limit that still exceeds T, such as a 20-digit number above the
  // uintmax_t maximum, fails in from_chars and gives nullopt.
  if (text.empty() || text.size() > digits) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return std::nullopt;
  return value;
}

// Whether the archive holds a top-level manifest.json. A file that does not read as a tar archive
// holds none.
bool holdsManifest(const std::string& path) {
  // Headers are read until a regular entry named exactly "manifest.json" turns up; a read error or
  // the end of the archive means there is none.
  auto reader = tar::TarReader::Open(path);
  if (!reader) return false;
  for (;;) {
    auto entry = reader->Next();
    if (!entry || !*entry) return false;
    if ((*entry)->name == kManifestName && (*entry)->kind == tar::EntryKind::kRegular) return true;
  }
}

// Whether "<path>.verified" is a record of the archive as it is now: its size line names the archive's
// present size.
bool verifiedRecord(const std::string& path, std::uintmax_t size) {
  std::ifstream in(path + std::string(kVerifiedSuffix));
  std::string line;
  // Only the first line counts, and a missing record or one whose first line does not start with
  // "size " is rejected. For example, "size 4096" against an archive that is now 4100 bytes gives
  // false.
  if (!in || !std::getline(in, line) || !line.starts_with("size ")) return false;
  auto recorded = decimal<std::uintmax_t>(std::string_view(line).substr(5), 20);
  return recorded && *recorded == size;
}

}  // namespace

Result<std::optional<int>> ParseKeepWord(std::string_view word) {
  // Any other word is not an error: the result is a success holding nullopt, so the caller can
  // treat the word as something else.
  if (!word.starts_with(kKeepOption)) return std::nullopt;
  auto n = decimal<int>(word.substr(kKeepOption.size()), 6);
  // For example, "--keep=", "--keep=-1", "--keep=1000000" (seven digits) and "--keep=100001" all
  // fail, while "--keep=0" gives 0.
  if (!n || *n > kMostKept) return Fail(fmt::format("backup {}: not a number of archives (0 or more)", word));
  return n;
}

Status WriteVerifiedRecord(const std::string& archive, std::int64_t size, const std::vector<std::string>& checks) {
  const std::string path = archive + std::string(kVerifiedSuffix);
  const std::string text = fmt::format("size {}\nchecks {}\n", size, utils::FormatList(checks));
  // O_TRUNC replaces an earlier record, and O_NOFOLLOW refuses to open through a symlink at that
  // path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  // One write must carry the whole text. errno is saved before close can change it, and when the
  // write succeeded but close failed, close's errno is the one reported.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  if (::close(fd) != 0 || !written) {
    const std::string failed = fmt::format("write {}: {}", path, utils::ErrnoText(written ? errno : err));
    ::unlink(path.c_str());
    return Fail(failed);
  }
  return Ok();
}

std::optional<std::pair<std::int64_t, int>> BackupArchiveName(std::string_view name) {
  constexpr std::string_view kPrefix = "fulldir-", kSuffix = ".tar";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // For example, "fulldir-100.tar" gives (100, 0) and "fulldir-100-2.tar" gives (100, 2);
  // "fulldir-100-0.tar", "fulldir-.tar" and "fulldir-1-2-3.tar" give nullopt, the last because
  // "2-3" is not decimal.
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = middle.find('-');
  auto seconds = decimal<std::int64_t>(middle.substr(0, dash), 18);
  if (!seconds) return std::nullopt;
  if (dash == std::string_view::npos) return std::make_pair(*seconds, 0);
  auto serial = decimal<int>(middle.substr(dash + 1), 6);
  // Serial 0 is refused because a name without a dash already stands for serial 0, so each pair
  // has exactly one name.
  if (!serial || *serial == 0) return std::nullopt;
  return std::make_pair(*seconds, *serial);
}

Result<std::vector<BackupArchive>> ListBackupArchives(const std::string& location) {
  std::vector<BackupArchive> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(location, ec);
  if (ec) return Fail(fmt::format("open {}: {}", location, ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto numbers = BackupArchiveName(name);
    // is_regular_file follows links, so the is_symlink test is what keeps a link to an archive out
    // of the list.
    std::error_code fec;
    // Not followed through a link: only the archives themselves are candidates.
    if (!numbers || !it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const std::string path = location + "/" + name;
    if (!holdsManifest(path)) continue;
    // A size that cannot be read leaves the archive listed but unverified.
    const std::uintmax_t size = std::filesystem::file_size(path, fec);
    out.push_back({.path = path, .seconds = numbers->first, .serial = numbers->second,
                   .verified = !fec && verifiedRecord(path, size)});
  }
  // An error while advancing is left in ec and fails the whole listing here.
  if (ec) return Fail(fmt::format("open {}: {}", location, ec.message()));
  return out;
}

std::vector<std::string> ChooseArchivesToRemove(std::vector<BackupArchive> archives, int keep,
                                                const std::string& made) {
  std::erase_if(archives, [](const BackupArchive& a) { return !a.verified; });
  // Archives are ordered newest first by seconds, then serial, with the path breaking any
  // remaining tie so the order is total.
  std::sort(archives.begin(), archives.end(), [](const BackupArchive& a, const BackupArchive& b) {
    return std::tie(a.seconds, a.serial, a.path) > std::tie(b.seconds, b.serial, b.path);
  });
  // The one just made stays whatever its name says (a clock set back gives it an older one).
  std::size_t kept = std::any_of(archives.begin(), archives.end(), [&](const BackupArchive& a) { return a.path == made; })
                         ? 1 : 0;
  // Take keep 2 and verified archives named 300, 200 and 100, with made = 300: made counts as one,
  // 200 is kept and 100 is removed. Had made been named 50, 300 would be kept and 200 and 100
  // removed. When made is not among the verified, the newest `wanted` archives are kept.
  const std::size_t wanted = static_cast<std::size_t>(std::max(keep, 1));
  std::vector<std::string> remove;
  for (const BackupArchive& a : archives) {
    if (a.path == made) continue;
    if (kept < wanted) {
      ++kept;
      continue;
    }
    remove.push_back(a.path);
  }
  return remove;
}

Result<std::vector<std::string>> PruneBackups(const std::string& location, int keep, const std::string& made) {
  auto archives = ListBackupArchives(location);
  if (!archives) {
    olog::Log(archives.error().text());
    return Fail(archives.error());
  }
  std::vector<std::string> removed;
  std::optional<Error> first;
  for (const std::string& path : ChooseArchivesToRemove(std::move(*archives), keep, made)) {
    // A failed unlink leaves that archive's record and folder in place and is remembered, and the
    // remaining archives are still tried.
    if (::unlink(path.c_str()) != 0) {
      const std::string text = fmt::format("remove {}: {}", path, utils::ErrnoText(errno));
      olog::Log(text);
      olog::Out("[WARNING] " + text + "\n");
      if (!first) first = Error(text);
      continue;
    }
    ::unlink((path + std::string(kVerifiedSuffix)).c_str());
    // The folder the backup packed the archive from ("fulldir-<seconds>[-<n>]" beside it) holds every
    // master's keys: it goes with its archive (a link of that name is left alone).
    const std::string folder = path.substr(0, path.size() - std::string_view(".tar").size());
    std::error_code ec;
    // symlink_status does not follow a link, so only a real directory is removed; a failure here
    // is reported, but the archive still counts as removed.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) {
      std::filesystem::remove_all(folder, ec);
      if (ec) {
        const std::string text = fmt::format("remove {}: {}", folder, ec.message());
        olog::Log(text);
        olog::Out("[WARNING] " + text + "\n");
        if (!first) first = Error(text);
      }
    }
    const std::string line = fmt::format("removed old backup {} (keeping {})", path, std::max(keep, 1));
    olog::Log(line);
    olog::Out("[INFO] " + line + "\n");
    removed.push_back(path);
  }
  // Any failure makes the whole call fail, so the list of removed paths is returned only when
  // every removal succeeded.
  if (first) return Fail(*first);
  return removed;
}

}  // namespace corvane::recovery
