// The options of the certs command and the exit status the dispatcher gives for it.
#include "certs/certs_command.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "console/output.hpp"

namespace corvane::certs {
namespace {

using Words = std::vector<std::string>;

// The defaults are 30 warning days with both JSON flags off. A repeated --warn-days keeps the last
// value, and leading zeros are read as decimal, so 007 gives 7.
TEST(CertsOptionsTest, ValidWords) {
  struct Case {
    Words words;
    bool json;
    long long warn_days;
    bool node_json;
  };
  const Case cases[] = {
      {{}, false, 30, false},
      {{"--json"}, true, 30, false},
      {{"--warn-days=0"}, false, 0, false},
      {{"--warn-days=10", "--json"}, true, 10, false},
      {{"--warn-days=10", "--warn-days=45"}, false, 45, false},
      {{"--warn-days=007"}, false, 7, false},
      {{"--node-json"}, false, 30, true},
  };
  for (const Case& c : cases) {
    auto got = ParseCertsOptions(c.words);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.words) << ": " << got.error().text();
    EXPECT_EQ(got->json, c.json);
    EXPECT_EQ(got->warn_days, c.warn_days);
    EXPECT_EQ(got->node_json, c.node_json);
  }
}

// Only the attached "--warn-days=N" form is accepted. An empty value, a sign, a space, a fraction,
// or 99999999999999999999 (beyond a long long) all give the same message, and "--warn-days" as a
// separate word is an unknown option.
TEST(CertsOptionsTest, BadWordsGiveAClearError) {
  const std::pair<Words, std::string> cases[] = {
      {{"--warn-days="}, "invalid value \"\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days=-1"}, "invalid value \"-1\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days=+5"}, "invalid value \"+5\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days=ten"}, "invalid value \"ten\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days=1.5"}, "invalid value \"1.5\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days= 5"}, "invalid value \" 5\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days=99999999999999999999"},
       "invalid value \"99999999999999999999\" for --warn-days: expected a whole number of days, 0 or more"},
      {{"--warn-days", "5"}, "unknown option \"--warn-days\" for certs (expected --json or --warn-days=N)"},
      {{"--jsn"}, "unknown option \"--jsn\" for certs (expected --json or --warn-days=N)"},
      {{"all"}, "unknown option \"all\" for certs (expected --json or --warn-days=N)"},
      // The node's own answer is a word of its own, not an option to combine.
      {{"--node-json", "--json"}, "unknown option \"--node-json\" for certs (expected --json or --warn-days=N)"},
  };
  for (const auto& [words, text] : cases) {
    auto got = ParseCertsOptions(words);
    ASSERT_FALSE(got) << ::testing::PrintToString(words);
    EXPECT_EQ(got.error().text(), text);
  }
}

// Runs the dispatcher in a child (the error exit ends the process) and returns its status and output.
std::pair<int, std::string> DispatchInChild(const Words& argv, const cli::Commands& commands) {
  int fds[2];
  // If the pipe cannot be made, the result is status -1 with no output, which the test's status
  // check then rejects.
  if (::pipe(fds) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::_exit(cli::Dispatch(argv, commands));
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading stops at end of file, which comes once the child exits, because the parent closed its
  // own write end just above; without that close, the loop would never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The status is -1 when the child did not exit normally, for example when a signal ended it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The stub shows that the dispatcher passes on whatever status the step returns (0 for no words, 1
// otherwise) and hands it only the words after "certs".
TEST(CertsDispatchTest, StepDecidesTheStatusAndOptionErrorsEndLikeOtherCommands) {
  cli::Commands c;
  Words seen;
  c.certs = [&seen](const Words& w) -> Result<int> {
    seen = w;
    return w.empty() ? 0 : 1;
  };
  EXPECT_EQ(cli::Dispatch({"corvane", "certs"}, c), 0);
  EXPECT_EQ(seen, Words{});
  EXPECT_EQ(cli::Dispatch({"corvane", "certs", "--warn-days=30"}, c), 1);
  EXPECT_EQ(seen, Words{"--warn-days=30"});

  cli::Commands real;
  real.certs = HandleCerts;
  // With the real handler, an option error ends the process through the dispatcher, so it runs in
  // a child. The message reaches stdout after a blank line.
  auto [status, out] = DispatchInChild({"corvane", "certs", "--warn-days=x"}, real);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "\n[ERROR] invalid value \"x\" for --warn-days: expected a whole number of days, 0 or more\n");
}

}  // namespace
}  // namespace corvane::certs
