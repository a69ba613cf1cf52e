/*
 * Checks the string helpers by their visible results: first-match replacement with trimming, line
 * reading that keeps only terminated lines, list containment, list and quote formatting, strict
 * integer parsing and shell quoting. The ShellWord cases hand each quoted value to a real /bin/sh
 * through exec::Run and compare what printf prints back, so the quoting is checked against the
 * shell itself rather than against a fixed string.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "console/log.hpp"
#include "exec/runner.hpp"

namespace corvane::utils {
namespace {

TEST(StringsTest, ReplaceAndTrimSpaceRemovesOnlyTheFirstOccurrence) {
  // The outer spaces go and only the first "a" is removed: "  x=a=b " becomes "x==b", and a
  // missing needle leaves the text as it was.
  EXPECT_EQ(ReplaceAndTrimSpace("  x=a=b ", "a"), "x==b");
  EXPECT_EQ(ReplaceAndTrimSpace("abc", "z"), "abc");
}

TEST(StringsTest, ConvertToStringDropsTheUnterminatedLastLine) {
  std::istringstream in("a\nb\nc");
  auto s = ConvertToString(in);
  ASSERT_TRUE(s);
  // "c" has no newline after it, so it is dropped; an empty stream yields an empty string.
  EXPECT_EQ(*s, "a\nb\n");
  std::istringstream empty("");
  EXPECT_EQ(*ConvertToString(empty), "");
}

TEST(StringsTest, SliceContains) {
  std::vector<std::string> list = {"a", "b"};
  EXPECT_TRUE(SliceContainsString(list, "a"));
  EXPECT_FALSE(SliceContainsString(list, "A"));
  // An empty wanted list counts as contained in any list, and order does not matter for the rest.
  EXPECT_TRUE(SliceContainsSlice(list, {}));
  EXPECT_TRUE(SliceContainsSlice(list, {"b", "a"}));
  EXPECT_FALSE(SliceContainsSlice(list, {"a", "c"}));
}

TEST(StringsTest, FormattingAsMessagesPrintThem) {
  EXPECT_EQ(FormatList({"corvane", "dry-run"}), "[corvane dry-run]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // Splitting on each single space keeps the empty field between two adjacent spaces.
  EXPECT_EQ(Split("a  b", " "), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(TrimSpace("\t x \r\n"), "x");
}

TEST(StringsTest, ParseIntAcceptsOnlyWholeDecimalIntegers) {
  long long v = 0;
  EXPECT_TRUE(ParseInt("6443", v));
  EXPECT_EQ(v, 6443);
  EXPECT_TRUE(ParseInt("-3", v));
  EXPECT_TRUE(ParseInt("+7", v));
  // Each is refused: empty, no digits, trailing junk, a fraction, two signs, a value beyond the
  // range of long long and a leading space.
  for (const char* bad : {"", "abc", "12a", "1.5", "+-1", "99999999999999999999", " 1"}) {
    EXPECT_FALSE(ParseInt(bad, v)) << bad;
  }
}

TEST(ShellWordTest, QuotedValuesReachTheShellAsOneLiteralWord) {
  olog::ScopedLogCapture log;
  for (const std::string v : {"xterm", "xterm-256color", "a;b", "$(id)", "`id`", "it's", "x y", "*", "\"q\"", "a|b&c",
                              "a\\b", "'", "~root"}) {
    SCOPED_TRACE(v);
    exec::CmdResult r = exec::Run(10, "/bin/sh", {"-c", "printf '[%s]' " + ShellWord(v)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.Stdout(), "[" + v + "]");
  }
  // A single quote closes the quoted run, appears escaped, and a new run opens: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
}

// An empty value is still a word: without quotes it would vanish and the words after it would move up.
TEST(ShellWordTest, AnEmptyValueStaysAWordOfItsOwn) {
  olog::ScopedLogCapture log;
  EXPECT_EQ(ShellWord(""), "''");
  exec::CmdResult r = exec::Run(10, "/bin/sh", {"-c", "printf '[%s]' first " + ShellWord("") + " last"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Stdout(), "[first][][last]");
}

}  // namespace
}  // namespace corvane::utils
