// The binary's start-up, dispatch and error exits, run for real inside a sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/usage.hpp"
#include "harness/hosts/sandbox.hpp"

namespace corvane {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;

// Every expected output in this file begins with this banner, so the warning is written before any
// usage text or error line. The leading and trailing newlines are part of what the binary prints.
const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";
// The usage text follows the banner directly, and one more newline ends the output.
const std::string kUsage = kWarning + cli::UsageText() + "\n";

TEST(StartupTest, NoWordPrintsWarningAndUsageEvenForNonRoot) {
  Sandbox box;
  // The usage exit comes before the privilege check, so running as nobody still gets usage and
  // status 1, not the privileged-user error.
  for (bool nobody : {false, true}) {
    RunResult r = box.Run({}, RunOptions{.as_nobody = nobody});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
  }
  // Usage is printed before the log is opened, so even the root run leaves no log file behind.
  EXPECT_FALSE(box.Exists("/var/log/corvane"));
}

TEST(StartupTest, WarningIsYellowOnA256ColourTerminal) {
  Sandbox box;
  // With a 256-colour TERM, the whole banner, its leading newline included, sits between the
  // colour escape and the reset. The final newline follows the reset.
  RunResult r = box.Run({}, RunOptions{.env = {{"TERM", "xterm-256color"}}});
  EXPECT_TRUE(r.out.starts_with("\x1b[33m\n[WARNING] corvane is being deprecated and will be replaced in a future "
                                "release\x1b[0m\n"))
      << r.out;
}

TEST(StartupTest, NonRootIsRefusedWithoutTouchingTheLog) {
  Sandbox box;
  // "down" is a real command, so it gets past usage. Run as nobody, it is refused before the log
  // is opened, unlike the no-word runs of the first test.
  RunResult r = box.Run({"down"}, RunOptions{.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kWarning + "\n[ERROR] please run as a privileged user\n");
  EXPECT_FALSE(box.Exists("/var/log/corvane"));
}

TEST(StartupTest, UsageCasesOfTheCommandTable) {
  Sandbox box;
  // Each case has a wrong argument count, an unknown or removed flag, or an unknown or differently
  // cased word. All of them must end in plain usage with status 1, not in an [ERROR] line.
  const std::vector<std::vector<std::string>> cases = {
      {"image"},           {"image", "1.12.10", "extra"}, {"down", "--force"}, {"down", "--skip", "x"},
      {"registry", "--to", "x"}, {"addon"},              {"no-such-word"},    {"Up", "ha.yaml"},
      {"restoreEtcd", "etcd1"},  {"fixEtcdYaml"},
      // The registry command's own usage cases: an unknown word, no "--to".
      {"registry", "--to", "x", "--bogus"}, {"registry", "--from", "a", "--version", "v1.13.12"},
  };
  for (const auto& args : cases) {
    RunResult r = box.Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
  }
}

TEST(StartupTest, ErrorExitsOfTheDispatcher) {
  Sandbox box;
  // The binary's full path is argv[0], so messages that quote the arguments contain it. "Len"
  // counts argv including the program: "dry-run" alone gives Len: 2.
  const std::string prog = CORVANE_BINARY;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"join"}, "Empty string pass to join"},
      {{"dry-run"}, "Invalid Arguments Args: [" + prog + " dry-run], Len: 2"},
      {{"dry-run", "node"}, "dry-run needs either [master|ha-master] or [client]: Args: [" + prog + " dry-run node], Len: 3"},
      {{"dry-run", "master", "--skip"},
       "The option --skip has been removed for this command(dry-run). Please use --assume=yes instead"},
      {{"dry-run", "ha-master", "--keepalived="}, "options expect a valid IP address (--keepalived=x.x.x.x)"},
      {{"dry-run", "master", "--assume"}, "Invalid argument detected [" + prog + " dry-run master --assume], --assume"},
  };
  for (const Case& c : cases) {
    RunResult r = box.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    // Dispatcher errors print the banner, then a newline, the [ERROR] tag, the message and a final
    // newline.
    EXPECT_EQ(r.out, kWarning + "\n[ERROR] " + c.error + "\n");
  }
}

TEST(StartupTest, LogFileIsCreated0644AndAppendedAcrossRuns) {
  Sandbox box;
  // A restrictive umask must not narrow the log file's mode.
  box.RunCommand({"/bin/sh", "-c", "umask 077; exec \"$0\" join", CORVANE_BINARY});
  struct stat st{};
  ASSERT_EQ(::stat(box.HostPath("/var/log/corvane").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Text written before two later runs must still lead the file, so opening the log appends rather
  // than truncates.
  box.WriteFile("/var/log/corvane", "earlier run\n");
  box.Run({"join"});
  box.Run({"join"});
  const std::string log = box.ReadFile("/var/log/corvane");
  EXPECT_TRUE(log.starts_with("earlier run\n")) << log;
}

TEST(StartupTest, UnopenableLogFileIsReportedOnStandardErrorAndEndsTheRun) {
  Sandbox box;
  // A directory at the log path makes the log's open fail.
  box.MakeDirectory("/var/log/corvane");
  RunResult r = box.Run({"down"});
  EXPECT_EQ(r.status, 1);
  // The open failure is reported on standard output as an [ERROR] line and also on standard error.
  EXPECT_EQ(r.out, kWarning + "\n[ERROR] open /var/log/corvane: Is a directory\n");
  // "YYYY/MM/DD HH:MM:SS error opening file: ..."
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err.substr(19), " error opening file: open /var/log/corvane: Is a directory\n");
}

}  // namespace
}  // namespace corvane
