// The first master's kubeadm initialisation and join line, and the work on the other masters, through the
// process and remote seams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "config/kubeadm_render.hpp"
#include "exec/spawn.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/fakes/scratch_dir.hpp"
#include "lifecycle/kubeadm_init.hpp"
#include "lifecycle/other_masters.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeAnswer;
using testing::FakeSpawn;

// Builds a three-master description in which this host is the first node. The version is a
// parameter because the join text and the copied files depend on it. The token is a well-formed
// ID.secret pair, so the log can be checked for its secret half.
config::ClusterConfig ThreeMasters(std::string version) {
  config::ClusterConfig c;
  c.Nodes = {"198.18.0.2", "198.18.0.3", "198.18.0.4"};
  c.MyIp = "198.18.0.2";
  c.Image = "reg.test:5000/k8s";
  c.ImageVersion = std::move(version);
  c.Token = "abcdef.0123456789abcdef";
  c.KproxyMode = "iptables";
  return c;
}

// Every init attempt times out, so each one is followed by "kubeadm reset --force" and tried
// again; after the third timeout the call gives up with the fatal message. The console shows the
// wait limit growing by 60 seconds per attempt: 185, then 245, then 305.
TEST(InitFirstMasterTest, TimeOutsAreRetriedWithLongerLimitsThenGiveUp) {
  FakeSpawn fake;
  // The timed-out answer prints the token, so the log checks below show that it is masked on the
  // retry path too.
  fake.On("kubeadm init", FakeAnswer{.out = "join with --token abcdef.0123456789abcdef\n", .timed_out = true});
  fake.On("kubeadm reset", FakeAnswer{});
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto r = initFirstMaster(ThreeMasters("v1.13.5"), "/run/dir/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Fatal error occurred in setting up master ... please try to re-run corvane");
  const std::string init = "kubeadm init --config /run/dir/kubeadm-config-198.18.0.2 --ignore-preflight-errors=all";
  // Exactly three init and reset pairs. The init line names the per-node configuration file under
  // the run directory, and never the token.
  EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{init, "kubeadm reset --force", init, "kubeadm reset --force",
                                                           init, "kubeadm reset --force"}));
  EXPECT_EQ(console.out(),
            "Setting up first master ... (maximum wait time 185 seconds)\nTimeout retrying ... \n"
            "Setting up first master ... (maximum wait time 245 seconds)\nTimeout retrying ... \n"
            "Setting up first master ... (maximum wait time 305 seconds)\nTimeout retrying ... \n");
  // kubeadm's output reaches the log with the token's ID still readable.
  EXPECT_THAT(log.text(), HasSubstr("join with --token abcdef"));
  // The secret part after the dot must never reach the log.
  EXPECT_THAT(log.text(), Not(HasSubstr("0123456789abcdef")));
}

// Covers three cases. Output from a timed-out attempt is kept and joined to the next attempt's. A
// non-zero exit ends the call at once, with no reset and no retry. A failing reset after a timeout
// ends it with the reset's exit status.
TEST(InitFirstMasterTest, OutputCollectsAcrossAttemptsAndAFailureStops) {
  {
    FakeSpawn fake;
    int calls = 0;
    // The counter makes only the first attempt time out, so the result is "first\n" followed by
    // "second\n".
    fake.On("kubeadm init", [&](const std::string&) {
      return ++calls == 1 ? FakeAnswer{.out = "first\n", .timed_out = true} : FakeAnswer{.out = "second\n"};
    });
    fake.On("kubeadm reset", FakeAnswer{});
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto r = initFirstMaster(ThreeMasters("v1.13.5"), "/run/dir/");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "first\nsecond\n");
  }
  {
    FakeSpawn fake;
    fake.On("kubeadm init", FakeAnswer{.out = "out\n", .err = "bad config\n", .exit_status = 1});
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto r = initFirstMaster(ThreeMasters("v1.13.5"), "/run/dir/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exit status 1");
    EXPECT_EQ(fake.commands_ran().size(), 1u);  // no reset, no retry
    // The console shows the standard error first, then a space, then the standard output.
    EXPECT_THAT(console.out(), HasSubstr("bad config\n out\n"));
  }
  {
    FakeSpawn fake;
    fake.On("kubeadm init", FakeAnswer{.timed_out = true});
    // The reset after the first timeout fails, and that failure is not retried.
    fake.On("kubeadm reset", FakeAnswer{.err = "cannot reset", .exit_status = 2});
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto r = initFirstMaster(ThreeMasters("v1.13.5"), "/run/dir/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exit status 2");
    // One init and one reset, then the call stops.
    EXPECT_EQ(fake.commands_ran().size(), 2u);
  }
}

// kubeadm init runs like any command of the local runner: under DEBUG its command line and its output
// are shown as they come, and each attempt keeps its own limit.
TEST(InitFirstMasterTest, GoesThroughTheRunnerWithItsAttemptLimits) {
  // The hook replaces process creation itself, so the real runner's DEBUG echo and per-attempt
  // timeout are exercised. Reset requests succeed without being recorded. Only init attempts
  // record their timeout and write one numbered output line.
  std::vector<long> limits;
  int calls = 0;
  exec::ScopedSpawnHook hook([&](const exec::SpawnRequest& req, const exec::OutputSink& out, const exec::OutputSink&) {
    exec::SpawnOutcome o{.started = true, .exit_status = 0};
    if (req.args.front() == "reset") return o;
    limits.push_back(static_cast<long>(req.timeout.count()));
    out(fmt::format("attempt {}\n", ++calls));
    // Attempts one and two time out and attempt three completes, so the result holds all three
    // lines.
    o.timed_out = calls < 3;
    return o;
  });
  ::setenv("DEBUG", "1", 1);
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto r = initFirstMaster(ThreeMasters("v1.13.5"), "/run/dir/");
  ::unsetenv("DEBUG");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "attempt 1\nattempt 2\nattempt 3\n");
  // Each limit reaches the hook as the spawn request's timeout, counted in seconds.
  EXPECT_EQ(limits, (std::vector<long>{185, 245, 305}));
  // Under DEBUG the command line is echoed before the attempt's output, and an end marker follows
  // it.
  EXPECT_THAT(console.out(), HasSubstr("Setting up first master ... (maximum wait time 305 seconds)\n"
                                       "\n[DEBUG] Running cmd: 'kubeadm init --config /run/dir/kubeadm-config-198.18.0.2 "
                                       "--ignore-preflight-errors=all'\n\nattempt 3\n\n[DEBUG] --------- End cmd output"));
}

// kubeadm prints the bootstrap token while it initialises, and the output of a failed init goes to the
// log and the console. The token is not among kubeadm's arguments (it is in the configuration file), and
// when the description has none it is made while the file is rendered; either way the log and the
// console show its ID only, also where DEBUG shows kubeadm's output as it comes.
TEST(InitFirstMasterTest, FailedInitShowsTheBootstrapTokenByItsIdOnly) {
  // The four cases pair each token source with DEBUG on and off.
  struct Case {
    std::string name;
    std::string token;  // the description's; empty: one is made
    bool debug;
  } cases[] = {{"the description's token", "abcdef.0123456789abcdef", false},
               {"a generated token", "", false},
               {"the description's token, DEBUG", "abcdef.0123456789abcdef", true},
               {"a generated token, DEBUG", "", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    olog::ScopedKnownSecrets known;
    // The known-secrets scope and the DEBUG setting both end with each loop pass, so one case
    // cannot affect the next.
    testing::ScopedEnv debug("DEBUG", tc.debug ? "1" : "0");
    FakeSpawn fake;
    // The rpm query is answered with a package whose version matches the description's v1.13.12.
    fake.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.12-1.0.1.el7.x86_64\n"});
    testing::ScratchDir dir;
    const std::string run_dir = dir.path() + "/";
    config::ClusterConfig c = ThreeMasters("v1.13.12");
    c.CoreDNS = true;
    c.VipIp = "198.18.0.10";
    c.PodCIDR = "10.244.0.0/16";
    c.ApiBindPort = "6443";
    c.Token = tc.token;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    // Renders the real kubeadm configuration templates from the source tree into the scratch run
    // directory. When the description has no token, one is generated here.
    auto rendered = config::ReplaceKubeConf(c, std::string(CORVANE_SOURCE_DIR) + "/share/corvane/", run_dir);
    ASSERT_TRUE(rendered) << rendered.error().text();
    const std::string file = testing::Slurp(run_dir + "kubeadm-config-198.18.0.2");
    const size_t at = file.find("token: ");
    ASSERT_NE(at, std::string::npos) << file;
    // The token is read back from the rendered file. The offset 7 skips "token: ", and 23
    // characters is a 6-character ID, a dot and a 16-character secret.
    const std::string token = file.substr(at + 7, 23);
    ASSERT_THAT(token, ::testing::MatchesRegex("[a-z0-9]{6}\\.[a-z0-9]{16}"));
    if (!tc.token.empty()) {
      ASSERT_EQ(token, tc.token);
    }

    // The fake init prints the token the way kubeadm does, then fails, so the masking is tested on
    // the failure path.
    fake.On("kubeadm init", FakeAnswer{.out = "[init] Using Kubernetes version: v1.13.12\n"
                                              "[bootstraptoken] using token: " + token + "\n",
                                       .err = "error execution phase addon/coredns: unable to create deployment\n",
                                       .exit_status = 1});
    auto r = initFirstMaster(c, run_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exit status 1");
    // The token travels in the configuration file, not on the command line.
    EXPECT_THAT(fake.commands_ran().back(), Not(HasSubstr(token)));
    // The failure's output is still there to read, with the token's ID in place of the token.
    EXPECT_THAT(console.out(), HasSubstr("unable to create deployment\n [init] Using Kubernetes version: v1.13.12\n"
                                         "[bootstraptoken] using token: " + token.substr(0, 6) + "\n"));
    EXPECT_THAT(log.text(), HasSubstr("using token: " + token.substr(0, 6)));
    // The secret starts after the six-character ID and the dot. It may appear on neither console
    // stream nor in the log.
    const std::string secret = token.substr(7);
    EXPECT_THAT(console.out(), Not(HasSubstr(secret)));
    EXPECT_THAT(console.err(), Not(HasSubstr(secret)));
    EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
  }
}

// kubeadm's indented join line is rewritten into a corvane join line that names the image and its
// version. In ipvs kube-proxy mode the word IPVS goes before the address. Version v1.11.0 gives an
// error instead of text.
TEST(WorkerJoinTextTest, JoinLineNamesTheClustersImagesAndIpvs) {
  FakeSpawn fake;
  fake.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  const std::string kubeadm = "You can now join any number of machines:\n\n  kubeadm join 198.18.0.2:6443 --token t\n";
  config::ClusterConfig c = ThreeMasters("v1.13.5");
  olog::ScopedConsoleCapture console;
  auto text = workerJoinText(c, kubeadm);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_THAT(*text, HasSubstr("  corvane join reg.test:5000/k8s:v1.13.5 198.18.0.2:6443 --token t\n"));
  // The original kubeadm join line does not survive in the text.
  EXPECT_THAT(*text, Not(HasSubstr("kubeadm join")));
  c.KproxyMode = "ipvs";
  text = workerJoinText(c, kubeadm);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("corvane join reg.test:5000/k8s:v1.13.5 IPVS 198.18.0.2:6443"));
  c.ImageVersion = "v1.11.0";
  EXPECT_FALSE(workerJoinText(c, kubeadm));
}

// Remote commands and copies recorded per node; commands containing a key of `failing` fail there.
struct RemoteRecorder {
  // Records each remote command as "address command" and each copy as "address copy" plus the
  // target file names, in call order.
  std::vector<std::string> calls;
  std::map<std::string, std::string> failing;  // command substring -> remote standard error
  // As a member, the seam routes remote calls to these lambdas only while the recorder lives. The
  // lambdas capture this, so the recorder has to stay where it was built.
  exec::ScopedRemoteSeam seam{exec::RemoteSeam{
      .exec =
          [this](const exec::SshConfig&, std::string_view address, std::string_view command) {
            calls.push_back(std::string(address) + " " + std::string(command));
            exec::RemoteOutput out;
            // Every key found in the command marks it failed. When several keys match, the last
            // one in map order supplies the standard error.
            for (const auto& [needle, stderr_text] : failing) {
              if (command.find(needle) != std::string_view::npos) {
                out.Stderr = stderr_text;
                out.error = Error("Process exited with status 1");
              }
            }
            return out;
          },
      .copy =
          [this](const exec::SshConfig&, std::string_view address, const std::vector<exec::ConfFiles>& files) {
            std::string names;
            for (const auto& f : files) names += " " + f.ToFilename;
            calls.push_back(std::string(address) + " copy" + names);
            // Copies always succeed, so only remote commands can fail.
            return Ok();
          }}};
};

// In order, preparation runs corvane down --skip, makes the etcd pki directory and the run
// directory, and copies the files. Without a load balancer it then starts keepalived with corvane
// -k. A failing first command stops everything after it.
TEST(OtherMastersTest, PreparationOrderWithAndWithoutLoadBalancer) {
  for (bool lb : {false, true}) {
    SCOPED_TRACE(lb ? "load balancer" : "keepalived");
    RemoteRecorder remote;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    ASSERT_TRUE(prepareOtherMaster(ThreeMasters("v1.12.10"), "198.18.0.3", exec::SshConfig{}, "/support/", "/out/",
                                   "/run/", lb));
    ASSERT_EQ(remote.calls.size(), lb ? 4u : 5u);
    // The seam receives the node's address with port 22 appended.
    EXPECT_EQ(remote.calls[0], "198.18.0.3:22 /usr/bin/corvane down --skip");
    EXPECT_EQ(remote.calls[1], "198.18.0.3:22 mkdir -p /etc/kubernetes/pki/etcd");
    EXPECT_EQ(remote.calls[2], "198.18.0.3:22 mkdir -p /run/");
    EXPECT_THAT(remote.calls[3], HasSubstr(" kubeadm-config-198.18.0.3 "));
    // For a 1.12 version the copied file list ends with etcd-clusters.
    EXPECT_TRUE(remote.calls[3].ends_with(" etcd-clusters")) << remote.calls[3];  // 1.12 only
    if (!lb) {
      EXPECT_EQ(remote.calls[4], "198.18.0.3:22 /usr/bin/corvane -k");
    }
    // The copy is announced with one console line.
    EXPECT_EQ(console.out(), "Attempting to send file to:  198.18.0.3:22\n");
  }
  RemoteRecorder remote;
  remote.failing["down --skip"] = "connection refused";
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // When down --skip fails, preparation ends before the first mkdir.
  auto st = prepareOtherMaster(ThreeMasters("v1.13.5"), "198.18.0.3", exec::SshConfig{}, "/support/", "/out/", "/run/", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(remote.calls.size(), 1u);
  // The remote standard error reaches the console after "[ERROR]" and two spaces.
  EXPECT_EQ(console.out(), "[ERROR]  connection refused\n");
}

// Version 1.13 joins with the given kubeadm join command, run remotely under env -u for all six
// proxy variables. A failed join puts the remote standard error on the console and logs both it
// and the error text.
TEST(OtherMastersTest, LaterVersionsJoinWithTheMasterJoinCommandWithoutProxies) {
  RemoteRecorder remote;
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  ASSERT_TRUE(joinMaster(ThreeMasters("v1.13.5"), "198.18.0.4", exec::SshConfig{}, nullptr, "kubeadm join x --experimental-control-plane"));
  EXPECT_EQ(remote.calls, std::vector<std::string>{"198.18.0.4:22 env -u http_proxy -u https_proxy -u HTTP_PROXY -u "
                                                   "HTTPS_PROXY -u ftp_proxy -u FTP_PROXY kubeadm join x "
                                                   "--experimental-control-plane"});

  remote.failing["kubeadm join"] = "preflight failed";
  auto st = joinMaster(ThreeMasters("v1.13.5"), "198.18.0.4", exec::SshConfig{}, nullptr, "kubeadm join x");
  ASSERT_FALSE(st);
  EXPECT_EQ(console.out(), "[ERROR]  preflight failed\n");
  // The log records the remote standard error and the error text as separate INFO lines.
  EXPECT_THAT(log.text(), HasSubstr("[INFO] StdErr: preflight failed"));
  EXPECT_THAT(log.text(), HasSubstr("[INFO] Error:  Process exited with status 1"));
}

}  // namespace
}  // namespace corvane::lifecycle
