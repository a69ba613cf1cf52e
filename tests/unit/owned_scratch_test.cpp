// Scratch directories named after their maker: those of an ended process go, no other.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "harness/fakes/owned_scratch.hpp"
#include "harness/fakes/scratch_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(OwnedScratchTest, OnlyDirectoriesOfEndedProcessesAreRemoved) {
  testing::ScratchDir parent;
  const std::string ended = std::to_string(EndedProcess());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"corvane-sandbox-" + ended + "-abcdef", true},
      {"corvane-sandbox-" + alive + "-abcdef", false},    // this process is alive
      {"corvane-sandbox-1-abcdef", false},                 // init is alive
      {"corvane-sandbox-abcdef", false},                   // no maker named (an older run's name)
      {"corvane-sandbox-" + ended + "x-abcdef", false},   // not a process id
      {"corvane-sandbox--abcdef", false},
      {"corvane-registry-" + ended + "-abcdef", false},   // another prefix
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parent.Write(c.name + "/inside/file", "x"));
  }
  testing::RemoveStaleScratch(parent.path(), "corvane-sandbox-");
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(parent.path() + "/" + c.name), c.removed) << c.name;
}

TEST(OwnedScratchTest, MadeDirectoriesNameThisProcessAndSweepTheEndedOnesFirst) {
  testing::ScratchDir parent;
  const std::string stale = "corvane-dockerd-" + std::to_string(EndedProcess()) + "-abcdef";
  ASSERT_TRUE(parent.Write(stale + "/data/file", "x"));
  const std::string made = testing::MakeOwnedScratch(parent.path(), "corvane-dockerd-");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::path(made).filename().string().starts_with("corvane-dockerd-" + std::to_string(::getpid()) + "-"))
      << made;
  EXPECT_FALSE(fs::exists(parent.path() + "/" + stale));
  // A second one in the same place is another directory.
  const std::string again = testing::MakeOwnedScratch(parent.path(), "corvane-dockerd-");
  EXPECT_NE(again, made);
  EXPECT_TRUE(fs::is_directory(made));
}

}  // namespace
}  // namespace corvane
