#include "exec/runner.hpp"

#include <gtest/gtest.h>

#include "console/known_secrets.hpp"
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

// A spawn hook that answers every command with out and err in chunks of `size` bytes (so that a chunk
// boundary falls inside a secret), ending as `end` says.
ScopedSpawnHook ChunkedAnswer(std::string out, std::string err, SpawnOutcome end, size_t size,
                              std::vector<std::string>* ran = nullptr) {
  return ScopedSpawnHook([=](const SpawnRequest& req, const OutputSink& o, const OutputSink& e) {
    if (ran) ran->push_back(req.program + " " + utils::Join(req.args, " "));
    for (size_t i = 0; i < out.size(); i += size) o(std::string_view(out).substr(i, size));
    for (size_t i = 0; i < err.size(); i += size) e(std::string_view(err).substr(i, size));
    return end;
  });
}

// Secrets the process knows, whatever the command's arguments: kubeadm init prints the bootstrap token
// of its configuration file, an installed script a registry password. What the runner shows on the
// console (DEBUG's echo, however the output is cut into chunks) and writes to the log hides them, on
// success, failure and time-out; what it returns keeps them (the join line is made from kubeadm's output).
TEST(RunCapturedTest, KnownSecretsAreHiddenInWhatTheRunShowsAndLogs) {
  const std::string token = "abcdef.0123456789abcdef";
  const std::string password = "pw-canary-Zq81xT";
  const std::string out = "[bootstraptoken] using token: " + token + "\nlogin lab:" + password + "\r\nno line end " +
                          password;
  const std::string err = "error: token " + token + " refused\n";
  struct Case {
    std::string name;
    SpawnOutcome end;
    size_t chunk;
  } cases[] = {
      {"success, one chunk", SpawnOutcome{.started = true, .exit_status = 0}, 4096},
      {"failure, chunks of 5", SpawnOutcome{.started = true, .exit_status = 1}, 5},
      {"failure, chunks of 1", SpawnOutcome{.started = true, .exit_status = 1}, 1},
      {"time-out, chunks of 7", SpawnOutcome{.started = true, .timed_out = true}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    olog::ScopedKnownSecrets known;
    olog::RememberSecret(token);
    olog::RememberSecret(password);
    ScopedEnv debug("DEBUG", "1");
    auto hook = ChunkedAnswer(out, err, c.end, c.chunk);
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    CapturedRun run = RunCaptured(180, "kubeadm", {"init", "--config", "/run/kubeadm-config", password});
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    const std::string seen = console.out() + console.err() + log.text() + (run.error ? run.error->text() : "");
    EXPECT_EQ(seen.find("0123456789abcdef"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(password), std::string::npos) << seen;
    // The output is all there, in order, with the secrets hidden.
    EXPECT_NE(console.out().find("'kubeadm init --config /run/kubeadm-config <hidden>'\n\n"
                                 "[bootstraptoken] using token: abcdef\nlogin lab:<hidden>\r\nno line end <hidden>"),
              std::string::npos)
        << console.out();
    EXPECT_EQ(console.err(), "error: token abcdef refused\n");
    if (c.end.timed_out) {
      EXPECT_EQ(run.error->text(),
                "Timeout after 180 second when running: kubeadm [init --config /run/kubeadm-config <hidden>]");
    }
  }
}

// A secret met as a command's argument is known from then on: a later command that prints it, without
// it among its own arguments, shows and logs only its ID.
TEST(RunCapturedTest, SecretArgumentsAreKnownToLaterRuns) {
  olog::ScopedKnownSecrets known;
  const std::string token = "abcdef.0123456789abcdef";
  FakeSpawn fake;
  fake.On("kubeadm join", FakeAnswer{.out = "ok\n"});
  fake.On("journalctl", FakeAnswer{.out = "kubelet: bootstrap with " + token + "\n", .exit_status = 1});
  ScopedEnv debug("DEBUG", "1");
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  exec::Run(180, "kubeadm", {"join", "198.18.0.10:6443", "--token", token});
  CmdResult r = exec::Run(180, "journalctl", {"-u", "kubelet"});
  EXPECT_EQ(r.out, std::vector<std::string>{"kubelet: bootstrap with " + token});
  EXPECT_NE(console.out().find("kubelet: bootstrap with abcdef\n"), std::string::npos) << console.out();
  EXPECT_NE(log.text().find("STDOUT [kubelet: bootstrap with abcdef]"), std::string::npos) << log.text();
  EXPECT_EQ((console.out() + log.text()).find("0123456789abcdef"), std::string::npos);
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

// The streaming runner shows a long command's output live, line by line, with the known secrets hidden
// however the output is cut into chunks; the output it returns keeps them.
TEST(ExecCommandAdvancedTest, LiveOutputHidesKnownSecrets) {
  olog::ScopedKnownSecrets known;
  const std::string password = "pw-canary-Zq81xT";
  olog::RememberSecret(password);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    auto hook = ChunkedAnswer("Pulling with lab:" + password + "\nDone " + password, "warn " + password + "\n",
                              SpawnOutcome{.started = true, .exit_status = 0}, chunk);
    olog::ScopedConsoleCapture console;
    auto out = execCommandAdvanced(0, "kubeadm", {"upgrade", "apply", "v1.13.12", "-y"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::string>{"Pulling with lab:" + password, "Done " + password}));
    EXPECT_EQ(console.out(), "Pulling with lab:<hidden>\nDone <hidden>");
    EXPECT_EQ(console.err(), "warn <hidden>\n");
  }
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
