// The backup/restore command words: their checks, and that a backup never unpacks anything over the
// node's files.
#include "recovery/dr_command.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

TEST(HandleDRTest, WordChecks) {
  olog::SetColor(false);
  const std::string dir = testing::TempDir();
  const std::string runDir = dir + "/run/";
  fs::create_directories(runDir);
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string error;
  } cases[] = {
      {{"backup"}, "", "backup/restore <file or storage locations>"},
      {{"backup", dir + "/nowhere"}, "args:  [backup " + dir + "/nowhere]\n",
       "directory or file doesn't exist [stat " + dir + "/nowhere: No such file or directory]"},
      // No description on this node: a backup stops at the read, without unpacking the location.
      {{"backup", dir}, "args:  [backup " + dir + "]\nReading configuration file " + runDir + "ha.yaml ...\n",
       "stat " + runDir + "ha.yaml: No such file or directory"},
  };
  for (const Case& c : cases) {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    Status st = HandleDR(c.words, runDir, "/usr/local/share/kubeadm/corvane/", DrHooks{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(console.out(), c.out);
    EXPECT_TRUE(fake.commands_ran().empty());
  }
  fs::remove_all(dir);
}

TEST(HandleDRTest, RestoreExtraWordsAndRelativeLocation) {
  olog::SetColor(false);
  const std::string dir = testing::TempDir();
  const std::string runDir = dir + "/run/";
  fs::create_directories(runDir);
  {
    std::ofstream(runDir + "ha.yaml") << "clusters:\n- nodes:\n  - 127.0.0.1\n  image_version: v1.13.5\n";
  }
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"restore", "run", "-f"}, "Invalid extra args [-f] to restore"},
      {{"restore", "run", "--force", "x"}, "Restore  " + dir + "/run with binary /usr/bin/corvane\n"},
      {{"backup", "run"}, "Backup  " + dir + "/run\n"},
  };
  for (const Case& c : cases) {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    DrHooks hooks;
    hooks.newEtcdAPI = []() -> Result<etcd::EtcdAPI> { return Fail("no etcd here"); };
    Status st = HandleDR(c.words, runDir, "/usr/local/share/kubeadm/corvane/", hooks);
    ASSERT_FALSE(st);
    if (c.error.starts_with("Invalid")) {
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_NE(console.out().find(c.error), std::string::npos) << console.out();
    }
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// On a node without its description a restore unpacks the archive and runs the node's extraction script
// to get it back; an archive that cannot be whole (here: its snapshot is cut short) is refused before
// that, so nothing of it reaches the node.
TEST(HandleDRTest, RestoreWithoutDescriptionRefusesABrokenArchiveBeforeUnpackingIt) {
  olog::SetColor(false);
  auto got = testing::RunIsolated({}, [] {
    const std::string dir = "/tmp/dr";
    const std::string runDir = dir + "/run/";
    fs::create_directories(runDir);
    const std::string archive = dir + "/restore.tar";
    testing::BackupLayout layout = {.masters = {"127.0.0.1"}};
    layout.snapshot = testing::ValidSnapshot().substr(0, 600);
    if (!testing::MakeRestoreArchive(dir + "/work", archive, layout)) return std::string("no archive");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    Status st = HandleDR({"restore", archive}, runDir, "/usr/local/share/kubeadm/corvane/", DrHooks{});
    std::string report = st ? "ok" : st.error().text();
    for (const std::string& cmd : fake.commands_ran()) report += "\nran: " + cmd;
    report += std::string("\nunpacked: ") + (fs::exists("/tmp/.kubeadm") ? "yes" : "no");
    return report;
  });
  EXPECT_EQ(got.value_or("child failed"),
            "etcd snapshot /tmp/dr/restore.tar:etcd/etcd-snap.db of 600 bytes is incomplete (no checksum at its "
            "end)\nunpacked: no");
}

}  // namespace
}  // namespace corvane::recovery
