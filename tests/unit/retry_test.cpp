/*
 * Tests RetryOnError, which calls an operation until it succeeds or the attempt count runs out,
 * waiting the given delay between attempts through the clock hook of ScopedClock. Failures before
 * the last are logged as warnings, and the returned error quotes the last one.
 */
#include "util/retry.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "util/clock.hpp"

namespace corvane::utils {
namespace {

TEST(RetryOnErrorTest, AlwaysFailingOperationRunsNTimesWithWaitsBetween) {
  std::vector<std::string> events;
  // The hook records each wait instead of sleeping, so calls and waits can be checked in their
  // order.
  ScopedClock clock([&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); });
  olog::ScopedLogCapture log;
  int calls = 0;
  Status st = RetryOnError(3, std::chrono::seconds(5), [&]() -> Status {
    events.push_back("call");
    return Fail("boom " + std::to_string(++calls));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[ERROR] Failed after 3 attempts, last error: boom 3");
  EXPECT_EQ(events, (std::vector<std::string>{"call", "sleep 5000", "call", "sleep 5000", "call"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("[WARNING] Retrying after error:  boom 1\n"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] Retrying after error:  boom 2\n"), std::string::npos);
  // The final failure appears only in the returned error, never as a retry warning.
  EXPECT_EQ(text.find("boom 3"), std::string::npos);
}

TEST(RetryOnErrorTest, StopsAtFirstSuccessAndAlwaysTriesOnce) {
  int sleeps = 0;
  ScopedClock clock([&](std::chrono::milliseconds) { ++sleeps; });
  olog::ScopedLogCapture log;
  int calls = 0;
  EXPECT_TRUE(RetryOnError(5, std::chrono::seconds(1), [&]() -> Status { return ++calls < 2 ? Fail("x") : Ok(); }));
  EXPECT_EQ(calls, 2);
  // One wait only, between the failed first call and the succeeding second.
  EXPECT_EQ(sleeps, 1);

  calls = 0;
  // A count of zero still runs the operation once.
  Status st = RetryOnError(0, std::chrono::seconds(1), [&]() -> Status { ++calls; return Fail("once"); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().text(), "[ERROR] Failed after 0 attempts, last error: once");
}

}  // namespace
}  // namespace corvane::utils
