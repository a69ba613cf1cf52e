/*
 * Tests FindPasswdEntry, which searches passwd-format text for a uid and returns the name, home
 * and uid of the first usable line.
 */
#include "exec/user.hpp"

#include <gtest/gtest.h>

namespace corvane::exec {
namespace {

TEST(FindPasswdEntryTest, PicksTheFirstWellFormedEntryOfTheUid) {
  // Skipped lines show what is not usable: comments, blank lines, "+" entries, fewer than seven
  // fields, and a non-numeric or empty uid.
  const std::string text =
      "# comment with uid 0:x:0:0::/nowhere:/bin/sh\n"
      "\n"
      "+nisuser:x:1000:1000::/nis:/bin/sh\n"
      "short:x:1000:1000:/too/few\n"
      "badid:x:10x0:1000::/bad:/bin/sh\n"
      "emptyid:x::1000::/empty:/bin/sh\n"
      "admin:x:1000:1000:Admin,,,:/home/admin:/bin/bash\n"
      "again:x:1000:1000::/home/again:/bin/bash\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "nohome:x:7:7:::/sbin/nologin";  // last line without a line end
  struct Case {
    uid_t uid;
    // nullopt means no line has that uid.
    std::optional<std::pair<std::string, std::string>> want;  // name, home
  } cases[] = {
      {0, std::pair{"root", "/root"}},
      {1000, std::pair{"admin", "/home/admin"}},
      {7, std::pair{"nohome", ""}},
      {4242, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto got = FindPasswdEntry(text, c.uid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->first);
    EXPECT_EQ(got->home, c.want->second);
    EXPECT_EQ(got->uid, c.uid);
  }
}

TEST(FindPasswdEntryTest, EmptyTextOrTooFewFieldsFindNothing) {
  EXPECT_FALSE(FindPasswdEntry("", 0));
  // Six fields, one short of the seven required.
  EXPECT_FALSE(FindPasswdEntry("root:x:0:0:root:/root", 0));
}

}  // namespace
}  // namespace corvane::exec
