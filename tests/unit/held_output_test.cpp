// Output held back per thread: only the holding thread's output waits, and releasing it inside another
// hold keeps it held there.
#include "console/held_output.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::olog {
namespace {

// While a hold is active, this thread's Out, Log and ErrOut go into the holder. Another thread's
// output passes straight through, as does output after the scope ends. Release replays the held
// output and empties the holder.
TEST(HeldOutputTest, OnlyTheHoldingThreadWaitsAndReleaseKeepsTheOrder) {
  ScopedConsoleCapture console;
  ScopedLogCapture log;
  HeldOutput held;
  {
    ScopedHoldOutput hold(held);
    Out("held out\n");
    Log("held entry");
    std::thread other([] { Out("other thread\n"); });
    other.join();
    ErrOut("held err\n");
  }
  Out("after\n");
  EXPECT_EQ(console.out(), "other thread\nafter\n");
  EXPECT_EQ(log.text(), "");
  held.Release();
  EXPECT_EQ(console.out(), "other thread\nafter\nheld out\n");
  EXPECT_EQ(console.err(), "held err\n");
  EXPECT_TRUE(log.text().ends_with(": held entry\n")) << log.text();
  EXPECT_TRUE(held.entries().empty());
}

// Releasing inner while outer's hold is active moves inner's entries into outer instead of
// printing them.
TEST(HeldOutputTest, ReleasedInsideAnotherHoldStaysHeld) {
  ScopedConsoleCapture console;
  ScopedLogCapture log;
  HeldOutput inner, outer;
  {
    ScopedHoldOutput hold(inner);
    Out("line\n");
    Log("entry");
  }
  {
    ScopedHoldOutput hold(outer);
    inner.Release();
  }
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(log.text(), "");
  // The two entries are the console line and the log entry.
  ASSERT_EQ(outer.entries().size(), 2u);
  outer.Release();
  EXPECT_EQ(console.out(), "line\n");
  EXPECT_TRUE(log.text().ends_with(": entry\n")) << log.text();
}

}  // namespace
}  // namespace corvane::olog
