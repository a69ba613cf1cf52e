// Which backups a location keeps: after a verified backup, the older verified archives beyond the
// number to keep are removed. Only archives this program made are ever candidates: the name the backup
// gives them ("fulldir-<seconds>.tar" or "fulldir-<seconds>-<n>.tar"), a manifest inside, and the record
// "<archive>.verified" that the backup writes once the archive passed its whole verification (trial
// restore included). An archive made with --no-verify has no record: it is neither counted nor removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::recovery {

// Added to an archive's path to name its verification record.
inline constexpr std::string_view kVerifiedSuffix = ".verified";

// The "--keep=" word of `backup`: how many verified archives the location keeps.
inline constexpr std::string_view kKeepOption = "--keep=";

// The number in a "--keep=N" word: N in decimal, 0 to 100000 (0 keeps the newest one all the same).
// nullopt when the word does not start with kKeepOption; fails with "backup --keep=<N>: not a number of
// archives (0 or more)" when it does but N is not such a number.
Result<std::optional<int>> ParseKeepWord(std::string_view word);

// Writes the record "<archive>.verified" (mode 0600): "size <size>\nchecks <list>\n", where size is the
// archive's size in bytes. Fails with "open|write <path>: <text>" (a half-written record is removed).
Status WriteVerifiedRecord(const std::string& archive, std::int64_t size, const std::vector<std::string>& checks);

// An archive the backup made, as found in a location.
struct BackupArchive {
  std::string path;
  std::int64_t seconds = 0;  // from its name
  int serial = 0;            // the "-<n>" of a second backup within one second; 0 without
  bool verified = false;     // its record is there and names the archive's present size
};

// The seconds and serial of a name the backup gives its archives ("fulldir-<seconds>[-<n>].tar", the
// numbers in plain decimal); nullopt for any other name ("...tar.part" and "...tar.verified" included).
std::optional<std::pair<std::int64_t, int>> BackupArchiveName(std::string_view name);

// The archives in location (not below it) whose name is BackupArchiveName's and that are regular files
// holding a top-level manifest.json, in no set order. A file that cannot be read as a tar archive is
// not one of them. Fails with "open <location>: <text>" when the location cannot be listed.
Result<std::vector<BackupArchive>> ListBackupArchives(const std::string& location);

// The paths to remove so that the newest `keep` verified archives stay (newest by the seconds and
// serial of their names; a keep below 1 counts as 1). `made`, the archive just made, always stays and
// counts as one of them. Unverified archives are not counted and never chosen. Newest first.
std::vector<std::string> ChooseArchivesToRemove(std::vector<BackupArchive> archives, int keep, const std::string& made);

// After the verified backup `made` in location: removes each archive ChooseArchivesToRemove picks, then
// its record and the folder it was packed from ("fulldir-<seconds>[-<n>]" beside it, when that is a
// directory). Each removal is logged and printed as "[INFO] removed old backup <path> (keeping <keep>)".
// Returns the paths removed; a removal that fails is logged and printed as "[WARNING] ..." and the
// others are still tried, after which the first such failure is returned ("remove <path>: <text>"), as is
// a listing failure (nothing removed then).
Result<std::vector<std::string>> PruneBackups(const std::string& location, int keep, const std::string& made);

}  // namespace corvane::recovery
