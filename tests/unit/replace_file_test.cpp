// Whole-file replacement: what a directory watcher (the kubelet, for the static pod manifests) sees
// while a file is replaced, and what is left when the replacement fails.
#include "util/replace_file.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/scratch_dir.hpp"

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;

// The names that appeared in dir (created or moved in) while `act` ran, in order.
template <typename Act>
std::vector<std::string> NamesAppearingDuring(const std::string& dir, Act act) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  act();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      names.emplace_back(e->len > 0 ? e->name : "");
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(ReplaceFileTest, OnlyAHiddenNameAppearsAndTheOldInodeKeepsItsContent) {
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.Write("etcd.yaml", "old\n"));
  const std::string path = dir.path() + "/etcd.yaml";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // A second name for the old file: a write in place would change what it shows.
  testing::ScratchDir elsewhere;
  const std::string old_link = elsewhere.path() + "/old";
  ASSERT_EQ(::link(path.c_str(), old_link.c_str()), 0);

  const std::vector<std::string> names = NamesAppearingDuring(dir.path(), [&] {
    Status st = ReplaceFile(path, "new\n", 0600);
    EXPECT_TRUE(st) << st.error().text();
  });
  EXPECT_EQ(names, (std::vector<std::string>{".etcd.yaml.corvane-new", "etcd.yaml"}));
  EXPECT_EQ(testing::Slurp(path), "new\n");
  EXPECT_EQ(testing::ModeOf(path), 0640u);
  EXPECT_EQ(testing::Slurp(old_link), "old\n");
}

TEST(ReplaceFileTest, ANewFileGetsTheGivenModeAndAFailureLeavesNothingBehind) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/clusters";
  ASSERT_TRUE(ReplaceFile(path, "a=1", 0644));
  EXPECT_EQ(testing::ModeOf(path), 0644u);

  // A directory in the file's place: the rename fails, the directory stays, no temporary file is left.
  const std::string taken = dir.path() + "/taken";
  fs::create_directories(taken + "/inside");
  Status st = ReplaceFile(taken, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("write " + taken + ": ", 0), 0u) << st.error().text();
  EXPECT_TRUE(fs::is_directory(taken));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"clusters", "taken"}));
  EXPECT_EQ(ReplacementName("/etc/kubernetes/manifests/etcd.yaml"), "/etc/kubernetes/manifests/.etcd.yaml.corvane-new");
  EXPECT_EQ(ReplacementName("plain"), ".plain.corvane-new");
}

TEST(WriteFileAtomicTest, TheNewContentKeepsTheOwnerAndModeOfTheFileItReplaces) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/admin.conf";
  ASSERT_TRUE(dir.Write("admin.conf", "old\n"));
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto owner = OwnershipOf(path);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->mode, 0640u);

  Status st = WriteFileAtomic(path, "client-key-data: secret\n", *owner);
  ASSERT_TRUE(st) << st.error().text();

  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(testing::Slurp(path), "client-key-data: secret\n");
  EXPECT_FALSE(fs::exists(ReplacementName(path)));

  // A directory in the file's place: the rename fails and no temporary file is left.
  fs::create_directories(dir.path() + "/taken/inside");
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/taken", "x", {.mode = 0600}));
  EXPECT_FALSE(fs::exists(ReplacementName(dir.path() + "/taken")));
}

}  // namespace
}  // namespace corvane::utils
