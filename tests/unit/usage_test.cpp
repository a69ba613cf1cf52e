/*
 * Checks the fixed layout of the usage text: a header, a blank line, "Usage:", eight command
 * lines, and a final line end, each command being a tab, a synopsis padded to 72 columns and a
 * description.
 */
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include "util/strings.hpp"

namespace corvane::cli {
namespace {

TEST(UsageTest, LayoutIsTabSynopsisPaddedTo72AndDescription) {
  const std::string& text = UsageText();
  std::vector<std::string> lines = utils::Split(text, "\n");
  // Splitting on "\n" leaves an empty last element because the text ends with a line end.
  ASSERT_EQ(lines.size(), 12u);  // header, blank, Usage:, eight commands, and the final line end
  EXPECT_EQ(lines[0], "corvane by Tarsel Linux");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  // The synopsis here is 21 characters, so 51 spaces pad it to 72.
  EXPECT_EQ(lines[3], "\tup      <config file>" + std::string(72 - 21, ' ') + "Setting up k8s HA cluster.");
  EXPECT_EQ(lines[8], "\tdown" + std::string(68, ' ') + "Clean up all kubernetes installation");
  EXPECT_EQ(lines[10], "\tregistry --to <url> [--from <url> | --local ] --version [vX.X.X]" + std::string(72 - 64, ' ') +
                           "Used to migrate docker images from one repository to another");
  EXPECT_EQ(lines[11], "");
  for (size_t i = 3; i <= 10; ++i) {
    // At least 74 characters, so index 73 exists.
    ASSERT_GT(lines[i].size(), 73u);
    EXPECT_EQ(lines[i][0], '\t');
    // The tab, then 72 columns of synopsis, then the description.
    EXPECT_NE(lines[i][73], ' ') << lines[i];
    // The tab is at index 0 and the synopsis fills 1 to 72, so column 72 must still be padding and
    // 73 starts the description; a 72-character synopsis would fail.
    EXPECT_EQ(lines[i][72], ' ') << lines[i];
  }
}

}  // namespace
}  // namespace corvane::cli
