// The stage that works ahead of its caller: order, the bound on how far ahead it runs, held output,
// and stopping at the first failure.
#include "registry/run_ahead.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::registry {
namespace {

// What the work function sees, shared with the taking thread.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;  // items begun
  std::size_t taken = 0;     // items the caller has taken or is taking
  std::size_t max_lead = 0;  // the most items begun beyond those

  void Begin(std::size_t i) {
    std::lock_guard lock(mu);
    started = i + 1;
    max_lead = std::max(max_lead, started - taken);
    cv.notify_all();
  }
  // Waits until `n` items have begun; false after five seconds.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= n; });
  }
};

TEST(RunAheadTest, RunsAheadUpToTheBoundAndReleasesOutputInOrder) {
  for (std::size_t ahead : {1u, 2u}) {
    SCOPED_TRACE(ahead);
    constexpr std::size_t kCount = 5;
    Progress p;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    {
      RunAhead stage(kCount, ahead, [&](std::size_t i) {
        p.Begin(i);
        olog::Out(fmt::format("pull {}\n", i));
        olog::Log(fmt::format("pulled {}", i));
        return Ok();
      });
      // Before anything is taken the stage works on `ahead` items, and no more.
      ASSERT_TRUE(p.WaitStarted(ahead));
      for (std::size_t i = 0; i < kCount; ++i) {
        {
          // Counted before the call: the stage may go on as soon as the call begins.
          std::lock_guard lock(p.mu);
          p.taken = i + 1;
        }
        ASSERT_TRUE(stage.Take()) << i;
        olog::Out(fmt::format("push {}\n", i));
        // While item i is pushed, the stage reaches `ahead` items beyond it.
        ASSERT_TRUE(p.WaitStarted(std::min(kCount, i + 1 + ahead))) << i;
      }
      EXPECT_FALSE(stage.Take()) << "an item beyond the last";
    }
    EXPECT_EQ(p.max_lead, ahead);
    EXPECT_EQ(console.out(), "pull 0\npush 0\npull 1\npush 1\npull 2\npush 2\npull 3\npush 3\npull 4\npush 4\n");
    std::string text = log.text();
    for (std::size_t i = 0; i + 1 < kCount; ++i) {
      EXPECT_LT(text.find(fmt::format("pulled {}", i)), text.find(fmt::format("pulled {}", i + 1)));
    }
  }
}

TEST(RunAheadTest, NothingStartsAfterAFailedItem) {
  std::atomic<std::size_t> started{0};
  olog::ScopedConsoleCapture console;
  RunAhead stage(6, 2, [&](std::size_t i) -> Status {
    started = i + 1;
    olog::Out(fmt::format("item {}\n", i));
    if (i == 2) return Fail("item 2 broke");
    return Ok();
  });
  ASSERT_TRUE(stage.Take());
  ASSERT_TRUE(stage.Take());
  auto third = stage.Take();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "item 2 broke");
  // Taking on after the failure answers with an error instead of waiting for ever.
  EXPECT_FALSE(stage.Take());
  EXPECT_EQ(started.load(), 3u);
  EXPECT_EQ(console.out(), "item 0\nitem 1\nitem 2\n");
}

TEST(RunAheadTest, EndingEarlyDropsTheOutputOfItemsNotTaken) {
  Progress p;
  olog::ScopedConsoleCapture console;
  {
    RunAhead stage(4, 2, [&](std::size_t i) {
      olog::Out(fmt::format("item {}\n", i));
      p.Begin(i);
      return Ok();
    });
    ASSERT_TRUE(stage.Take());
    ASSERT_TRUE(p.WaitStarted(3));
  }
  EXPECT_EQ(console.out(), "item 0\n");
  EXPECT_EQ(p.started, 3u) << "the stage went on after it was ended";
}

}  // namespace
}  // namespace corvane::registry
