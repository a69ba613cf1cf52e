// Which archives a location keeps after a verified backup: a table of locations laid out with real tar
// archives, their verification records and the folders they were packed from, and files that only
// look like backups.
#include "recovery/backup_retention.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

enum class Kind {
  kVerified,      // an archive of ours with its record
  kUnverified,    // an archive of ours without a record (made with --no-verify)
  kStaleRecord,   // an archive of ours whose record names another size (replaced since)
  kNoManifest,    // a tar archive without manifest.json, with a record beside it
  kNotATar,       // a text file, with a record beside it
  kDirectory,     // a directory
  kLinkToOurs,    // a symbolic link to a verified archive of ours elsewhere
};

struct File {
  std::string name;
  Kind kind;
};

void Lay(const std::string& scratch, const std::string& location, const File& f) {
  const std::string path = location + "/" + f.name;
  const std::string work = scratch + "/work-" + f.name;
  // A record gives a size and a checks line. Verified and no-manifest files get the file's real
  // size, a stale record 512 bytes more, and an unverified archive no record.
  auto record = [&](std::uintmax_t size) { std::ofstream(path + ".verified") << "size " << size << "\nchecks [x]\n"; };
  switch (f.kind) {
    case Kind::kVerified:
    case Kind::kUnverified:
    case Kind::kStaleRecord:
    case Kind::kNoManifest: {
      EXPECT_TRUE(testing::MakeRestoreArchive(work, path,
                                              {.masters = {"198.18.0.2"}, .manifest = f.kind != Kind::kNoManifest}));
      if (f.kind == Kind::kVerified || f.kind == Kind::kNoManifest) record(fs::file_size(path));
      if (f.kind == Kind::kStaleRecord) record(fs::file_size(path) + 512);
      // The folder the backup packed it from, with a master's keys.
      if (f.name.ends_with(".tar")) {
        const std::string folder = path.substr(0, path.size() - 4);
        fs::create_directories(folder);
        std::ofstream(folder + "/backup-198.18.0.2-1.tar") << "keys";
      }
      break;
    }
    case Kind::kNotATar:
      std::ofstream(path) << "fulldir-1.tar is not what this is\n";
      record(fs::file_size(path));
      break;
    case Kind::kDirectory:
      fs::create_directories(path);
      break;
    case Kind::kLinkToOurs: {
      const std::string elsewhere = scratch + "/elsewhere-" + f.name;
      EXPECT_TRUE(testing::MakeRestoreArchive(work, elsewhere, {.masters = {"198.18.0.2"}}));
      fs::create_symlink(elsewhere, path);
      // The record beside the link gives the size of the link's target.
      record(fs::file_size(elsewhere));
      break;
    }
  }
}

// Names lists only the directory's direct entries, sorted by the set.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(BackupRetentionTest, KeepsTheNewestVerifiedArchivesAndRemovesOnlyOlderOnesOfOurs) {
  // The four of ours every case starts from, oldest first; the newest is the one just made.
  const std::vector<File> ours = {{"fulldir-1000.tar", Kind::kVerified},
                                  {"fulldir-2000.tar", Kind::kVerified},
                                  {"fulldir-2000-1.tar", Kind::kVerified},
                                  {"fulldir-3000.tar", Kind::kVerified}};
  struct Case {
    std::string what;
    std::vector<File> more;
    int keep;
    // An empty made means the archive just made is fulldir-3000.tar.
    std::string made;  // "": fulldir-3000.tar
    std::vector<std::string> removed;
  } cases[] = {
      {"keep 1", {}, 1, "", {"fulldir-2000-1.tar", "fulldir-2000.tar", "fulldir-1000.tar"}},
      {"keep 0 still keeps the newest", {}, 0, "", {"fulldir-2000-1.tar", "fulldir-2000.tar", "fulldir-1000.tar"}},
      {"keep 3: the serial orders two of one second", {}, 3, "", {"fulldir-1000.tar"}},
      {"keep more than there are", {}, 7, "", {}},
      {"an unverified newer archive is neither counted nor removed",
       {{"fulldir-4000.tar", Kind::kUnverified}, {"fulldir-500.tar", Kind::kUnverified}}, 2, "",
       {"fulldir-2000.tar", "fulldir-1000.tar"}},
      {"a record of another size does not make an archive verified",
       {{"fulldir-900.tar", Kind::kStaleRecord}}, 1, "", {"fulldir-2000-1.tar", "fulldir-2000.tar", "fulldir-1000.tar"}},
      {"files with names like ours, or without a manifest, stay",
       {{"fulldir-100.tar.part", Kind::kVerified},
        {"fulldir-101.tar.bak", Kind::kVerified},
        {"xfulldir-102.tar", Kind::kVerified},
        {"fulldir-103.TAR", Kind::kVerified},
        {"fulldir-1O4.tar", Kind::kVerified},
        {"fulldir--105.tar", Kind::kVerified},
        {"fulldir-106-0.tar", Kind::kVerified},
        {"fulldir-107-.tar", Kind::kVerified},
        {"fulldir-108.tar", Kind::kNoManifest},
        {"fulldir-109.tar", Kind::kNotATar},
        {"fulldir-110.tar", Kind::kDirectory},
        {"fulldir-111.tar", Kind::kLinkToOurs}},
       1, "", {"fulldir-2000-1.tar", "fulldir-2000.tar", "fulldir-1000.tar"}},
      {"the archive just made stays when its name is older (clock set back)", {}, 1, "fulldir-1000.tar",
       {"fulldir-3000.tar", "fulldir-2000-1.tar", "fulldir-2000.tar"}},
      {"keep 2 with a clock set back: the made one and the newest other", {}, 2, "fulldir-1000.tar",
       {"fulldir-2000-1.tar", "fulldir-2000.tar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scratch = testing::TempDir();
    const std::string location = scratch + "/backups";
    fs::create_directories(location);
    std::vector<File> files = ours;
    files.insert(files.end(), c.more.begin(), c.more.end());
    for (const File& f : files) Lay(scratch, location, f);
    const std::set<std::string> before = Names(location);
    // The made archive counts as kept even when older ones are newer by name, as the two
    // clock-set-back cases show.
    const std::string made = location + "/" + (c.made.empty() ? "fulldir-3000.tar" : c.made);

    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto removed = PruneBackups(location, c.keep, made);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();

    std::vector<std::string> want_paths, want_lines;
    std::set<std::string> want_left = before;
    for (const std::string& name : c.removed) {
      want_paths.push_back(location + "/" + name);
      want_lines.push_back(fmt::format("[INFO] removed old backup {}/{} (keeping {})", location, name,
                                       std::max(c.keep, 1)));
      want_left.erase(name);
      want_left.erase(name + ".verified");
      // Each removed archive takes with it its ".verified" record and its folder, the name less
      // ".tar".
      want_left.erase(name.substr(0, name.size() - 4));
    }
    EXPECT_EQ(*removed, want_paths);
    EXPECT_EQ(Names(location), want_left);
    // The console gets only the removal lines, one per removed archive.
    EXPECT_EQ(console.out(), want_lines.empty() ? "" : utils::Join(want_lines, "\n") + "\n");
    for (const std::string& path : want_paths) {
      // In the log, each removed path is followed by a space.
      EXPECT_NE(log.text().find("removed old backup " + path + " "), std::string::npos) << log.text();
    }
    fs::remove_all(scratch);
  }
}

// A location that cannot be listed removes nothing and says why.
TEST(BackupRetentionTest, ALocationThatCannotBeListedFails) {
  olog::ScopedLogCapture log;
  auto removed = PruneBackups("/nonexistent/backups", 1, "/nonexistent/backups/fulldir-1.tar");
  ASSERT_FALSE(removed.has_value());
  // The error gives the directory and the system's reason.
  EXPECT_EQ(removed.error().text(), "open /nonexistent/backups: No such file or directory");
}

TEST(BackupRetentionTest, TheKeepWord) {
  struct Case {
    std::string word;
    // "-" means got holds an empty optional, so the word is not about keeping. "error" means the
    // word starts "--keep=" but is not a plain decimal from 0 to 100000.
    std::string want;  // "-": not a keep word; "error": refused
  } cases[] = {
      {"--no-verify", "-"}, {"--keep", "-"}, {"--keep=0", "0"}, {"--keep=7", "7"}, {"--keep=100000", "100000"},
      {"--keep=", "error"}, {"--keep=-1", "error"}, {"--keep=+3", "error"}, {"--keep=3x", "error"},
      {"--keep=100001", "error"}, {"--keep= 3", "error"}, {"--keep=99999999999", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto got = ParseKeepWord(c.word);
    if (c.want == "error") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "backup " + c.word + ": not a number of archives (0 or more)");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // got is a result holding an optional count: the optional is empty for a word that is not a
      // keep word.
      EXPECT_EQ(got->has_value() ? std::to_string(**got) : "-", c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::recovery
