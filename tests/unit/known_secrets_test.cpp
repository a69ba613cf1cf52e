// The process's known secrets: how they are hidden, and that the registry holds up under threads.
#include "console/known_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console/log.hpp"

namespace corvane::olog {
namespace {

TEST(HideSecretsInTest, TokensShowTheirIdAnythingElseNothing) {
  struct Case {
    std::string name, text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"a bootstrap token keeps its ID", "using token: abcdef.0123456789abcdef\n", {"abcdef.0123456789abcdef"},
       "using token: abcdef\n"},
      {"every occurrence", "k1.x k1.x", {"k1.x"}, "<hidden> <hidden>"},
      // Not of a bootstrap token's form: what comes before its dot would give part of it away.
      {"a password with a dot", "login lab:pw.Zq81xT-long ok", {"pw.Zq81xT-long"}, "login lab:<hidden> ok"},
      {"a token's form in capitals is no token", "T ABCDEF.0123456789ABCDEF", {"ABCDEF.0123456789ABCDEF"},
       "T <hidden>"},
      // The longer secret goes first, even listed last, so no part of it is left around the shorter.
      {"a secret inside another", "creds lab:pw-long, pw", {"pw", "lab:pw-long"}, "creds <hidden>, <hidden>"},
      {"empty secrets are skipped", "text", {"", "zz"}, "text"},
      {"no secrets", "text", {}, "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HideSecretsIn(c.text, c.secrets), c.want) << c.name;
  }
}

TEST(KnownSecretsTest, RememberedOnceLongestFirstAndForgottenWithTheScope) {
  RememberSecret("outer-secret");
  {
    ScopedKnownSecrets scope;
    EXPECT_TRUE(KnownSecrets().empty());
    RememberSecret("short");
    RememberSecret("");
    RememberSecret("abcdef.0123456789abcdef");
    RememberSecret("short");
    EXPECT_EQ(KnownSecrets(), (std::vector<std::string>{"abcdef.0123456789abcdef", "short"}));
    EXPECT_EQ(HideKnownSecrets("short abcdef.0123456789abcdef extra", {"extra"}), "<hidden> abcdef <hidden>");
  }
  EXPECT_EQ(KnownSecrets(), std::vector<std::string>{"outer-secret"});
  ScopedKnownSecrets clean;  // leaves the process as it found it
}

// Every log entry is written with the known secrets hidden, whoever writes it.
TEST(KnownSecretsTest, TheLogNeverHoldsAKnownSecret) {
  ScopedKnownSecrets scope;
  ScopedLogCapture log;
  RememberSecret("pw-canary-Zq81xT");
  RememberSecret("cnry42.c4n4ryt0k3n5ecre");
  Log("Error: exit status 1 | STDOUT [using token: cnry42.c4n4ryt0k3n5ecre password pw-canary-Zq81xT]");
  EXPECT_NE(log.text().find(": Error: exit status 1 | STDOUT [using token: cnry42 password <hidden>]\n"),
            std::string::npos)
      << log.text();
}

// Threads remember secrets while others hide and log: every secret is kept once and none is seen half
// written (the sanitized build runs this under AddressSanitizer).
TEST(KnownSecretsTest, ThreadsRememberAndHideAtOnce) {
  ScopedKnownSecrets scope;
  ScopedLogCapture log;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string secret = "secret-" + std::to_string(t) + "-" + std::to_string(i) + "-value";
        RememberSecret(secret);
        RememberSecret(secret);
        Log("wrote " + secret);
        EXPECT_EQ(HideKnownSecrets("x " + secret + " y"), "x <hidden> y");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(KnownSecrets().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(log.text().find("-value"), std::string::npos);
}

}  // namespace
}  // namespace corvane::olog
