/*
 * Checks that Debug() is on only when DEBUG is exactly "1", and that Print then echoes its words,
 * bracketed, to the console while always logging them.
 */
#include "util/debug.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::utils {
namespace {

TEST(DebugTest, OnlyTheValueOneSwitchesItOnAndPrintFollowsIt) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value) setenv("DEBUG", c.value, 1); else unsetenv("DEBUG");
    EXPECT_EQ(Debug(), c.want) << (c.value ? c.value : "(unset)");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Print({"a", "b c"});
    EXPECT_EQ(console.out(), c.want ? "[a b c]\n" : "");
    EXPECT_TRUE(log.text().ends_with(": [a b c]\n")) << log.text();
  }
  // Leaves DEBUG unset so later tests in the process don't inherit the last case's value.
  unsetenv("DEBUG");
}

}  // namespace
}  // namespace corvane::utils
