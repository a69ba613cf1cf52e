// The real process seam: deadlines, process groups, both streams drained, start failures.
#include "exec/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

namespace corvane::exec {
namespace {

// The stdout and stderr callbacks append here, in the order their chunks arrive.
struct Collected {
  std::string out, err;
  SpawnOutcome outcome;
};

// Runs the script through /bin/sh -c with a deadline in seconds, 30 unless given; both callbacks
// capture c by reference, and SpawnProcess returns its outcome before c is returned.
Collected RunSh(const std::string& script, int timeout = 30) {
  Collected c;
  c.outcome = SpawnProcess({"/bin/sh", {"-c", script}, std::chrono::seconds(timeout)},
                           [&](std::string_view s) { c.out.append(s); }, [&](std::string_view s) { c.err.append(s); });
  return c;
}

TEST(SpawnTest, CapturesBothStreamsAndExitStatus) {
  Collected c = RunSh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err\n");
  ASSERT_TRUE(c.outcome.failure());
  EXPECT_EQ(c.outcome.failure()->text(), "exit status 3");
}

TEST(SpawnTest, ChattyChildOnBothPipesDoesNotBlock) {
  // 4 MiB on each stream, far beyond a pipe's buffer, written alternately.
  Collected c = RunSh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done");
  // 64 rounds of 65536 bytes, so each stream must arrive whole as 4194304 bytes; a stall on either
  // pipe would instead end at the 30-second deadline.
  EXPECT_FALSE(c.outcome.failure());
  EXPECT_EQ(c.out.size(), 64u * 65536u);
  EXPECT_EQ(c.err.size(), 64u * 65536u);
}

TEST(SpawnTest, DeadlineKillsTheWholeGroupIncludingGrandchildrenHoldingThePipe) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open; the child itself exits at once.
  Collected c = RunSh("(sleep 30; echo late) & echo started", 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(c.outcome.timed_out);
  EXPECT_EQ(c.out, "started\n");
  // The 10-second bound against a 1-second deadline shows the run did not wait out the
  // grandchild's 30-second sleep.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SpawnTest, ChildThatClosesItsStreamsIsStillBoundByTheDeadline) {
  // Both streams are closed at once, so end of output cannot be what ends the wait; only the
  // 1-second deadline can.
  Collected c = RunSh("exec >&- 2>&-; sleep 30", 1);
  EXPECT_TRUE(c.outcome.timed_out);
}

TEST(SpawnTest, SignalAndStartFailuresAreDescribed) {
  // $$ is the shell's own process id, so the child ends by SIGTERM rather than with an exit
  // status.
  Collected c = RunSh("kill -TERM $$");
  ASSERT_TRUE(c.outcome.failure());
  EXPECT_EQ(c.outcome.failure()->text(), "signal: terminated");

  // Empty callbacks are passed; the name has no slash, and the error shows it is looked up along
  // PATH, so starting fails.
  SpawnOutcome missing = SpawnProcess({"corvane-no-such-program", {}, std::chrono::seconds(5)}, {}, {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.failure()->text(), "exec: \"corvane-no-such-program\": executable file not found in $PATH");
}

TEST(SpawnTest, StandardInputIsEmpty) {
  // cat reads standard input to its end; with an empty input it prints nothing and returns at
  // once.
  Collected c = RunSh("cat; echo end");
  EXPECT_EQ(c.out, "end\n");
}

}  // namespace
}  // namespace corvane::exec
