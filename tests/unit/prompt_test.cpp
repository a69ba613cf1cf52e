/*
 * Feeds AskForConfirmation canned answers through an istringstream while ScopedConsoleCapture
 * records what it prints, so each test checks both the returned choice and the exact console text.
 * Only the spellings in the first test's cases are accepted, with surrounding spaces allowed.
 * Other words make it ask again, and answers it cannot read end the process.
 */
#include "util/prompt.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "console/output.hpp"

namespace corvane::utils {
namespace {

constexpr const char* kAsk = "Please type Yes/y to confirm or No/n to abort(Case insensitive):\n";
// Printed before the instruction is repeated, each time a single word is in neither list.
constexpr const char* kAgain = "Please type yes or no and then press enter:\n";

TEST(AskForConfirmationTest, AnswersFromTheYesAndNoLists) {
  struct Case {
    const char* input;
    bool want;
  } cases[] = {{"YES\n", true}, {"y\n", true}, {" Yes \n", true}, {"N\n", false}, {"no\n", false}};
  for (const Case& c : cases) {
    olog::ScopedConsoleCapture console;
    std::istringstream in(c.input);
    EXPECT_EQ(AskForConfirmation("Continue?", in), c.want) << c.input;
    EXPECT_EQ(console.out(), std::string("Continue?\n") + kAsk);
  }
}

TEST(AskForConfirmationTest, OtherWordsAskAgainWithoutRepeatingThePrompt) {
  olog::ScopedConsoleCapture console;
  std::istringstream in("nO\nyEs\nY\n");
  EXPECT_TRUE(AskForConfirmation("Sure?", in));
  // Two rejected words give two rounds of the retry line plus the instruction before Y is
  // accepted. The caller's prompt line is printed only once.
  EXPECT_EQ(console.out(), std::string("Sure?\n") + kAsk + kAgain + kAsk + kAgain + kAsk);
}

TEST(AskForConfirmationDeathTest, UnreadableAnswerEndsWithStatusOne) {
  // A blank line, a line of two words and end of input all exit with status 1 instead of
  // returning. EXPECT_EXIT runs each one in a child process, so the loop goes on.
  for (const char* input : {"\n", "yes please\n", ""}) {
    EXPECT_EXIT(
        {
          std::istringstream in(input);
          AskForConfirmation("", in);
        },
        ::testing::ExitedWithCode(1), "")
        << "input: " << input;
  }
}

}  // namespace
}  // namespace corvane::utils
