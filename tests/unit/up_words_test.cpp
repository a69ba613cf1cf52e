// The words of the `up` command.
#include <gtest/gtest.h>

#include "lifecycle/up_command.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

// Each case gives the words that follow the command. A non-empty error means parsing must fail
// with exactly that text; otherwise each field of the result must equal the one in want.
TEST(UpWordsTest, OptionsAndTheDescriptionFile) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: parses
    // The fields are, in order, configFile, assume, loadBalancer and addons. The second row shows
    // that " y " after --assume= counts as yes, and that a later bare --addons= replaces x with
    // one empty name.
    UpWords want;
  } cases[] = {
      {{"/etc/hostname", "--assume=YES", "--lb", "--addons=a,b"}, "", {"/etc/hostname", true, true, {"a", "b"}}},
      {{"--assume= y ", "--addons=x", "--addons=", "/etc/hostname"}, "", {"/etc/hostname", true, false, {""}}},
      {{"--assume=no", "--assume=maybe"}, "", {"", false, false, {}}},
      {{"--skip"}, "The option --skip has been removed for this command(up). Please use --assume=yes instead", {}},
      {{"/etc/hostname", "/etc/passwd"}, "/etc/passwd is invalid args", {}},
      {{"/nonexistent/ha.yaml", "/etc/hostname"}, "/nonexistent/ha.yaml file doesn't exist", {}},
      // Without "=", the word is taken as the file.
      {{"--assume"}, "--assume file doesn't exist", {}},
  };
  for (const Case& c : cases) {
    // Each failing row is labelled with its words joined by spaces, so rows can be told apart in
    // the output.
    SCOPED_TRACE(utils::Join(c.words, " "));
    auto got = parseUpWords(c.words);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT: if the words parsed there is no error to read on the next line,
      // so the test stops here.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    // The streamed text is built only when the assertion fails, which is the only time got holds
    // an error.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->configFile, c.want.configFile);
    EXPECT_EQ(got->assume, c.want.assume);
    EXPECT_EQ(got->loadBalancer, c.want.loadBalancer);
    EXPECT_EQ(got->addons, c.want.addons);
  }
}

}  // namespace
}  // namespace corvane::lifecycle
