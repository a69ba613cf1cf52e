#include "exec/runner.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "util/strings.hpp"

namespace corvane::exec {
namespace {

using corvane::testing::FakeAnswer;
using corvane::testing::FakeSpawn;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(RunTest, CommandLineWithoutArgsIsSplitAtEverySpace) {
  FakeSpawn fake;
  olog::ScopedLogCapture log;
  ScopedEnv debug("DEBUG", nullptr);
  exec::Run(180, "systemctl is-active docker");
  exec::Run(180, "echo a  b");
  exec::Run(180, "rpm", {"-q", "kubeadm x"});
  EXPECT_EQ(fake.commands_ran(),
            (std::vector<std::string>{"systemctl is-active docker", "echo a  b", "rpm -q kubeadm x"}));
}

TEST(RunTest, ResultShapeForSuccessFailureAndTimeout) {
  FakeSpawn fake;
  ScopedEnv debug("DEBUG", nullptr);
  fake.On("empty", FakeAnswer{});
  fake.On("lines", FakeAnswer{.out = "a\nb\n", .err = "ignored"});
  fake.On("fails", FakeAnswer{.out = "one\ntwo\n", .err = " bad \n", .exit_status = 1});
  fake.On("slow", FakeAnswer{.timed_out = true});
  fake.On("missing", FakeAnswer{.not_found = true});

  olog::ScopedLogCapture log;
  CmdResult r = exec::Run(180, "empty");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::vector<std::string>{""});
  EXPECT_TRUE(r.err.empty());

  r = exec::Run(180, "lines");
  EXPECT_EQ(r.out, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.err.empty());

  r = exec::Run(180, "fails", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "exit status 1");
  EXPECT_EQ(r.out, std::vector<std::string>{"one\ntwo"});
  EXPECT_EQ(r.err, std::vector<std::string>{"bad"});
  EXPECT_NE(log.text().find(": Error: exit status 1 | STDERR: [bad] | STDOUT [one\ntwo]\n"), std::string::npos)
      << log.text();

  r = exec::Run(180, "slow", {"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "Timeout after 180 second when running: slow [a b]");
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  EXPECT_NE(log.text().find(": [ERROR] Timeout after 180 second when running: slow [a b]\n"), std::string::npos);

  r = exec::Run(180, "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "exec: \"missing\": executable file not found in $PATH");
  EXPECT_EQ(r.out, std::vector<std::string>{""});
  EXPECT_EQ(r.err, std::vector<std::string>{""});
}

TEST(RunTest, DebugShowsCommandOutputAndEndMarker) {
  FakeSpawn fake;
  fake.On("kubeadm", FakeAnswer{.out = "live\n", .err = "warn\n"});
  ScopedEnv debug("DEBUG", "1");
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  exec::Run(180, "kubeadm", {"version", "-o", "short"});
  EXPECT_EQ(console.out(),
            "\n[DEBUG] Running cmd: 'kubeadm version -o short'\n\nlive\n\n[DEBUG] --------- End cmd output ---------\n");
  EXPECT_EQ(console.err(), "warn\n");
}

// Bootstrap tokens and certificate keys passed as arguments never reach the console, the log or the
// result, whatever way the command ends and in debug mode too; a token keeps its ID.
TEST(RunTest, SecretArgumentsAreHiddenEverywhere) {
  const std::string token = "abcdef.0123456789abcdef";
  const std::string key = "9f0e1d2c3b4a";
  FakeSpawn fake;
  fake.On("kubeadm join ok", FakeAnswer{.out = "joined with " + token + "\n"});
  fake.On("kubeadm join bad", FakeAnswer{.out = "used " + key + "\n", .err = "bad token " + token + "\n", .exit_status = 1});
  fake.On("kubeadm join slow", FakeAnswer{.timed_out = true});
  ScopedEnv debug("DEBUG", "1");
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  std::string results;
  for (const char* mode : {"ok", "bad", "slow"}) {
    CmdResult r = exec::Run(180, "kubeadm", {"join", mode, "--token", token, "--certificate-key=" + key});
    results += utils::Join(r.out, "\n") + utils::Join(r.err, "\n") + (r.error ? r.error->text() : "");
  }
  ASSERT_EQ(fake.commands_ran().size(), 3u);
  EXPECT_NE(fake.commands_ran()[0].find(token), std::string::npos);  // the command itself gets the real values
  const std::string logged = log.text();
  for (const std::string& text : {console.out(), console.err(), logged, results}) {
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
  EXPECT_NE(console.out().find("--token abcdef --certificate-key=<hidden>"), std::string::npos) << console.out();
  EXPECT_NE(results.find("joined with abcdef"), std::string::npos) << results;
  EXPECT_NE(logged.find("Timeout after 180 second when running: kubeadm [join slow --token abcdef"), std::string::npos)
      << logged;
}

TEST(ExecCommandAdvancedTest, EchoesLiveAndReportsTimeoutWithDefaultLimit) {
  FakeSpawn fake;
  std::chrono::seconds seen{};
  fake.On("yum", [&](const std::string&) { return FakeAnswer{.out = "Installing\nDone\n"}; });
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto out = execCommandAdvanced(0, "yum", {"install", "-y", "kubeadm"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::string>{"Installing", "Done"}));
  EXPECT_EQ(console.out(), "Installing\nDone\n");

  ScopedSpawnHook hook([&](const SpawnRequest& req, const OutputSink&, const OutputSink&) {
    seen = req.timeout;
    SpawnOutcome o;
    o.started = true;
    o.timed_out = true;
    return o;
  });
  auto timed = execCommandAdvanced(0, "kubeadm", {"upgrade"});
  ASSERT_FALSE(timed);
  EXPECT_EQ(seen, std::chrono::seconds(180));
  EXPECT_EQ(timed.error().text(), "Timeout after 180 second when running: kubeadm [upgrade]");
}

TEST(ExecCommandAdvancedDeathTest, FailingCommandEndsTheProcess) {
  EXPECT_EXIT(
      {
        FakeSpawn fake;
        fake.On("kubeadm", FakeAnswer{.exit_status = 2});
        (void)execCommandAdvanced(0, "kubeadm", {"upgrade", "apply"});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace corvane::exec
