// Unpacking plain tar archives into a directory, safely whatever the archive names (the backup's
// archives, for one: the whole-backup archive, a master's node archive and the inner archives of a master).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::tar {

// Unpacks archive into target, entry by entry, and stops at the first entry that fails (what was
// written before stays). Rules:
// - names are checked as used (after long-name and extended-header records): empty, holding "\",
//   beginning with "/", holding "../", or leading out of target once cleaned (such as "..") are refused
//   with "tar contained invalid name error <%q name>";
// - directories are made with mode 0755; symbolic links are skipped; named pipes, sockets, devices and
//   other irregular types fail with "tar file entry <name> contained unsupported file type <mode>"
//   (mode in symbolic form, e.g. prw-r--r--);
// - everything else is written as a regular file with the nine permission bits of its mode (hard-link
//   entries as empty files); an existing file is truncated and keeps its mode; no owners or times;
// - every path below target is opened without following symbolic links, so a link that exists there is
//   refused rather than followed, and an existing non-regular file is never written into.
// Fails with: the open error of the archive ("open <path>: <text>"); "tar error: <text>" for a damaged
// or unreadable archive (logged as "tar reading error: <text>"); "error writing to <path>: <text>"
// when copying or closing fails (including content that ends early); "only wrote <n> bytes to <path>;
// expected <size>"; directory and file creation errors with the system's text. Every failure is logged.
// An empty archive succeeds and writes nothing.
Status Untar(const std::string& archive, const std::string& target);

// Makes target with missing parents (mode 0755), then unpacks archive into it. A target in the fixed
// extraction directory is reached only through that directory, which is made for this user alone and
// refused when it is a link or belongs to another user. A failure of the unpacking is logged and
// returned as "untar failed: <text>"; a failure to make the target is logged and returned as it is.
Status extractOnly(const std::string& archive, const std::string& target);

// Untar, returning the paths (relative to target, cleaned, in name order, each once) of the files this
// call wrote. Files that were there before and are not in the archive are never listed.
Result<std::vector<std::string>> UntarWritten(const std::string& archive, const std::string& target);

// extractOnly, returning the paths of the files this call wrote (as UntarWritten).
Result<std::vector<std::string>> extractOnlyWritten(const std::string& archive, const std::string& target);

// Which entries an unpacking takes, by name (relative to the target, cleaned, as UntarWritten lists
// them); those it refuses are passed over, neither written nor listed. Names are checked all the same.
using EntryFilter = std::function<bool(const std::string& name)>;

// UntarWritten into dir, reached as extractOnly reaches its target (a dir inside the fixed extraction
// directory only through that directory); with a filter, only the entries it takes. Fails with the
// unpacking error, or the error of making dir.
Result<std::vector<std::string>> UntarWrittenInto(const std::string& archive, const std::string& dir,
                                                  const EntryFilter& take = {});

// Called with the archive and the target at the start of every unpacking above, in this process; tests
// count unpackings through it. The previous watch is put back when the scope ends.
using UnpackWatch = std::function<void(const std::string& archive, const std::string& target)>;
class ScopedUnpackWatch {
 public:
  explicit ScopedUnpackWatch(UnpackWatch watch);
  ~ScopedUnpackWatch();
  ScopedUnpackWatch(const ScopedUnpackWatch&) = delete;
  ScopedUnpackWatch& operator=(const ScopedUnpackWatch&) = delete;

 private:
  UnpackWatch saved_;
};

}  // namespace corvane::tar
