// The backup's names (archive_layout) and its one unpacking per command (unpacked_backup): which node
// archive is a master's, what the checks of the unpacking refuse, and with which words.
#include "recovery/unpacked_backup.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "recovery/archive_layout.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

// NodeArchiveName joins address and seconds as backup-ADDRESS-SECONDS.tar; ParseNodeArchiveName
// reads back only top-level names of that form.
TEST(ArchiveLayoutTest, NodeArchiveNamesAreParsedAsTheBackupScriptsWriteThem) {
  EXPECT_EQ(NodeArchiveName("10.0.0.1", 1700000000), "backup-10.0.0.1-1700000000.tar");
  EXPECT_EQ(KubeadmArchiveName("10.0.0.1"), "kubeadm-10.0.0.1.tar");
  EXPECT_EQ(KubernetesArchiveName("10.0.0.1"), "kubernetes-10.0.0.1.tar");
  struct Case {
    std::string name;
    std::optional<std::string> address, seconds;
  } cases[] = {
      {NodeArchiveName("198.18.0.3", 42), "198.18.0.3", "42"},
      {"backup-10.0.0.10-20200101.tar", "10.0.0.10", "20200101"},
      {"etcd-10.0.0.2-20200101.tar", std::nullopt, std::nullopt},
      {"dir/backup-10.0.0.1-1.tar", std::nullopt, std::nullopt},  // not top level
      {"backup--1.tar", std::nullopt, std::nullopt},
      {"backup", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = ParseNodeArchiveName(c.name);
    // Both sides must agree on whether the name parses; the fields are compared only when it does.
    ASSERT_EQ(id.has_value(), c.address.has_value());
    if (!id) continue;
    EXPECT_EQ(id->address, *c.address);
    // seconds is compared as text, so "20200101" is taken as the seconds of that name.
    EXPECT_EQ(id->seconds, *c.seconds);
  }
  // Only leading "./" segments are stripped; one in the middle stays as it is.
  EXPECT_EQ(PlainEntryName("././etcd/etcd-snap.db"), "etcd/etcd-snap.db");
  EXPECT_EQ(PlainEntryName("etcd/./x"), "etcd/./x");
}

class UnpackedBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour codes are turned off before any text is compared.
    olog::SetColor(false);
    dir_ = testing::TempDir();
    ASSERT_FALSE(dir_.empty());
    // The trailing slash matters: expected paths are built as work_ plus a name with no separator
    // between them.
    work_ = dir_ + "/work/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A whole-backup archive of plain files, name and content.
  std::string Archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // Each archive gets a source directory of its own, and tar -C there stores the files as
    // top-level names.
    const std::string src = dir_ + "/src-" + name;
    fs::create_directories(src);
    std::vector<std::string> args = {"-C", src, "-cf", dir_ + "/" + name};
    for (const auto& [file, content] : files) {
      std::ofstream(src + "/" + file) << content;
      args.push_back(file);
    }
    EXPECT_TRUE(testing::RealTar(args));
    return dir_ + "/" + name;
  }

  std::string dir_, work_;
};

TEST_F(UnpackedBackupTest, AMastersArchiveIsTheOneOfItsExactAddressThatThisUnpackingWrote) {
  olog::ScopedLogCapture log;
  // An earlier unpacking left an archive of 10.0.0.1 in the directory; this one has none.
  ASSERT_TRUE(UnpackBackup(Archive("old.tar", {{"backup-10.0.0.1-1000.tar", "old"}}), work_, ArchivedSnapshot::kUnchecked));
  // Two archives named backup- and one named otherwise; only the backup- names become node
  // archives.
  const std::string whole = Archive("whole.tar", {{"backup-10.0.0.10-2000.tar", "ten"},
                                                  {"backup-10.0.0.2-2000.tar", "two"},
                                                  {"etcd-10.0.0.3-2000.tar", "not a master's"}});
  auto backup = UnpackBackup(whole, work_, ArchivedSnapshot::kUnchecked);
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(backup->archive, whole);
  EXPECT_EQ(backup->dir, work_);
  // With kUnchecked and no snapshot in the archive, the snapshot path stays empty.
  EXPECT_EQ(backup->snapshot, "");
  EXPECT_EQ(backup->nodeArchives, (std::map<std::string, std::string>{{"10.0.0.10", work_ + "backup-10.0.0.10-2000.tar"},
                                                                       {"10.0.0.2", work_ + "backup-10.0.0.2-2000.tar"}}));
  EXPECT_EQ(MasterDir(*backup, "10.0.0.2"), work_ + "master-10.0.0.2");
  EXPECT_TRUE(RequireMasters(*backup, {"10.0.0.10", "10.0.0.2"}, ArchivedSnapshot::kUnchecked));
  for (const std::string address : {"10.0.0.1", "10.0.0", "10.0.0.3"}) {
    SCOPED_TRACE(address);
    Status st = RequireMasters(*backup, {"10.0.0.2", address}, ArchivedSnapshot::kUnchecked);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "restore file of this node " + address + " is not found in " + whole);
  }
  EXPECT_NE(log.text().find("restore file of this node 10.0.0.1 is not found in " + whole), std::string::npos)
      << log.text();
}

TEST_F(UnpackedBackupTest, TheChecksOfTheUnpackingRefuseWhatTheRestoreCannotRead) {
  std::string corrupt = testing::ValidSnapshot();
  // Flipping one bit at byte 100 keeps the size and breaks only the integrity check.
  corrupt[100] ^= 1;
  struct Case {
    std::string what;
    testing::BackupLayout layout;
    ArchivedSnapshot snapshot;
    std::string error;  // DIR/ is the unpacking's directory, ARCHIVE the archive
  } cases[] = {
      {"a sound backup", {.masters = {"198.18.0.2", "198.18.0.3"}}, ArchivedSnapshot::kChecked, ""},
      {"a node archive without its kubernetes archive",
       {.masters = {"198.18.0.2", "198.18.0.3"}, .without_inner = "198.18.0.3"}, ArchivedSnapshot::kLeftOut,
       "restore file DIR/backup-198.18.0.3-1.tar holds no kubernetes-198.18.0.3.tar"},
      {"no snapshot", {.masters = {"198.18.0.2"}, .snapshot = std::nullopt}, ArchivedSnapshot::kChecked,
       "restore file ARCHIVE holds no etcd snapshot etcd/etcd-snap.db"},
      {"no snapshot, left out", {.masters = {"198.18.0.2"}, .snapshot = std::nullopt}, ArchivedSnapshot::kLeftOut, ""},
      {"a damaged snapshot", {.masters = {"198.18.0.2"}, .snapshot = corrupt}, ArchivedSnapshot::kChecked,
       "etcd snapshot DIR/etcd/etcd-snap.db fails its integrity check"},
      {"a cut snapshot", {.masters = {"198.18.0.2"}, .snapshot = testing::ValidSnapshot().substr(0, 700)},
       ArchivedSnapshot::kChecked, "etcd snapshot DIR/etcd/etcd-snap.db of 700 bytes is incomplete (no checksum at its end)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory, so no archive of an earlier case is seen.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string archive = dir_ + "/restore.tar";
    ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/w", archive, c.layout));
    olog::ScopedLogCapture log;
    auto backup = UnpackBackup(archive, work_, c.snapshot);
    ASSERT_TRUE(backup) << backup.error().text();
    // A snapshot path is set only when the snapshot is not left out and the layout has one.
    EXPECT_EQ(backup->snapshot.empty(), c.snapshot == ArchivedSnapshot::kLeftOut || !c.layout.snapshot);
    Status st = RequireMasters(*backup, c.layout.masters, c.snapshot);
    // The inner-archive check runs only after the masters were all found.
    if (st) st = CheckInnerArchives(*backup, c.layout.masters);
    // The placeholders become this case's paths; "DIR/" is replaced with its slash because work_
    // ends with one.
    const std::string want = utils::ReplaceAll(utils::ReplaceAll(c.error, "ARCHIVE", archive), "DIR/", work_);
    // An empty expected text means both checks passed.
    EXPECT_EQ(st ? "" : st.error().text(), want);
    if (!want.empty()) {
      EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
  }
}

TEST_F(UnpackedBackupTest, AnArchiveThatCannotBeUnpackedIsReportedWithItsDirectory) {
  olog::ScopedLogCapture log;
  const std::string whole = Archive("whole.tar", {{"backup-10.0.0.1-1.tar", "one"}});
  // 700 bytes keeps the 512-byte header but cuts the entry's content short.
  fs::resize_file(whole, 700);  // cut inside the entry's content
  auto backup = UnpackBackup(whole, work_, ArchivedSnapshot::kUnchecked);
  ASSERT_FALSE(backup);
  // The message names both the archive and the target directory; the reader's own text after the
  // colon is not compared.
  EXPECT_TRUE(backup.error().text().starts_with("untar " + whole + " to " + work_ + " failed: ")) << backup.error().text();
}

}  // namespace
}  // namespace corvane::recovery
