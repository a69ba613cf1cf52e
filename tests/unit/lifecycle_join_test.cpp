// Worker join and its kubelet helpers against the recording process seam and the remote seam. The whole
// join against a real Docker engine and registry is in the integration tests.
#include "lifecycle/join.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "lifecycle/kubelet.hpp"
#include "lifecycle/proxy_env.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeSpawn;
using Words = std::vector<std::string>;

// Turns colour off and unsets DEBUG so console text compares byte for byte; under DEBUG the runner
// would add command lines to it. The log and console captures last for the whole test, so each
// test can search what the code under test printed.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
  olog::ScopedLogCapture log_;
  olog::ScopedConsoleCapture console_;
};

// parseJoinWords drops the first word as the image reference and takes out IPVS and every
// --assume=... word. It builds join, then the remaining words in order, then
// --ignore-preflight-errors=all. For r:v1 IPVS a --assume=yes ipvs b: IPVS sets Ipvs, --assume=yes
// sets Assume, lower-case ipvs is kept, giving join a ipvs b --ignore-preflight-errors=all.
TEST_F(JoinTest, WordsGiveKubeadmArgumentsAndFlags) {
  struct Case {
    Words words;
    Words kubeadm;
    bool ipvs;
    bool assume;
  } cases[] = {
      {{"reg.test/k8s:v1.13.5", "198.18.0.2:6443", "--token", "abcdef.0123456789abcdef"},
       {"join", "198.18.0.2:6443", "--token", "abcdef.0123456789abcdef", "--ignore-preflight-errors=all"}, false, false},
      // IPVS and the assume word are taken out wherever they stand; lower-case ipvs is kubeadm's.
      {{"r:v1", "IPVS", "a", "--assume=yes", "ipvs", "b"}, {"join", "a", "ipvs", "b", "--ignore-preflight-errors=all"},
       true, true},
      {{"r:v1", "a", "--assume= Y ", "IPVS"}, {"join", "a", "--ignore-preflight-errors=all"}, true, true},
      {{"r:v1", "--assume=YES"}, {"join", "--ignore-preflight-errors=all"}, false, true},
      // Other values leave the flag alone but are still not kubeadm's; an earlier yes stays.
      {{"r:v1", "--assume=no"}, {"join", "--ignore-preflight-errors=all"}, false, false},
      {{"r:v1", "--assume=y", "--assume=no"}, {"join", "--ignore-preflight-errors=all"}, false, true},
      // Without "=" the word is an ordinary one.
      {{"r:v1", "--assume", "Ipvs"}, {"join", "--assume", "Ipvs", "--ignore-preflight-errors=all"}, false, false},
      // The user's own preflight setting is kept, but ours comes last.
      {{"r:v1", "--ignore-preflight-errors=Swap", "x"},
       {"join", "--ignore-preflight-errors=Swap", "x", "--ignore-preflight-errors=all"}, false, false},
      // The first word is the image reference, whatever it says.
      {{"IPVS"}, {"join", "--ignore-preflight-errors=all"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatList(c.words));
    JoinWords w = parseJoinWords(c.words);
    EXPECT_EQ(w.KubeadmArgs, c.kubeadm);
    EXPECT_EQ(w.Ipvs, c.ipvs);
    EXPECT_EQ(w.Assume, c.assume);
  }
}

TEST_F(JoinTest, ImageReferenceSplitsAtTheLastColon) {
  struct Case {
    std::string ref;
    std::string image;
    std::string version;
  } cases[] = {
      {"reg.test/kubernetes:v1.13.5", "reg.test/kubernetes", "v1.13.5"},
      {"198.18.0.9:5000/k8s:v1.12.10", "198.18.0.9:5000/k8s", "v1.12.10"},
      {"a:b:c:d", "a:b:c", "d"},
      {"reg:", "reg", ""},
  };
  for (const Case& c : cases) {
    auto r = splitImageReference(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->Image, c.image);
    EXPECT_EQ(r->ImageVersion, c.version);
  }
  auto bad = splitImageReference("reg.test/kubernetes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid image reference \"reg.test/kubernetes\": expected <registry>:<tag>");
}

// Scripts the answer to systemctl show for one unit: ActiveState is the given value, and SubState
// is running for active and dead for anything else.
void Unit(FakeSpawn& fake, std::string_view unit, std::string_view active) {
  fake.On("systemctl show --no-pager " + std::string(unit) + " ",
          FakeAnswer{.out = "ActiveState=" + std::string(active) + "\nUnitFileState=enabled\nLoadState=loaded\nSubState=" +
                            (active == "active" ? "running" : "dead") + "\n"});
}

// A worker that passes every check, IPVS modules included.
void HealthyNode(FakeSpawn& fake) {
  Unit(fake, "firewalld", "active");
  Unit(fake, "docker", "active");
  fake.On("firewall-cmd --query", FakeAnswer{.out = "yes"});
  fake.On("getenforce", FakeAnswer{.out = "Permissive"});
  // The ip_vs modules and nf_conntrack_ipv4 are listed so the IPVS checks pass in the cases that
  // ask for IPVS.
  fake.On("lsmod", FakeAnswer{.out = "Module Size Used by\nip_vs 1 0\nip_vs_rr 1 0\nip_vs_wrr 1 0\nip_vs_sh 1 0\n"
                                     "nf_conntrack_ipv4 1 0\n"});
}

// The commands after the check suite (which ends with the sysctl file load).
std::vector<std::string> AfterChecks(const FakeSpawn& fake) {
  // Returns every command after the first one starting with /sbin/sysctl -p. If none ran, it
  // returns a one-element marker instead, so a test expecting an empty list or a script line fails
  // visibly rather than passing.
  const auto& ran = fake.commands_ran();
  for (size_t i = 0; i < ran.size(); ++i) {
    if (ran[i].starts_with("/sbin/sysctl -p")) return {ran.begin() + static_cast<long>(i) + 1, ran.end()};
  }
  return {"<check suite did not finish>"};
}

// Points DOCKER_HOST at a socket that does not exist so the image pull inside HandleClient fails
// at once, before the join changes the node. TearDown puts back the earlier value, or removes the
// variable, so later tests see the environment unchanged.
class HandleClientTest : public JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    // No engine answers here: a pull fails at once.
    const char* old = std::getenv("DOCKER_HOST");
    if (old != nullptr) saved_host_ = old;
    // Kept apart from saved_host_ because an empty saved_host_ cannot tell an unset variable from
    // one set to empty text.
    had_host_ = old != nullptr;
    ::setenv("DOCKER_HOST", "unix:///nonexistent/corvane-test/docker.sock", 1);
  }
  void TearDown() override {
    if (had_host_) {
      ::setenv("DOCKER_HOST", saved_host_.c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  std::string saved_host_;
  bool had_host_ = false;
};

// Docker inactive fails the check suite, yet AfterChecks is empty rather than the marker, so the
// suite still ran to its sysctl load. HandleClient then returns before Checking env and runs
// nothing more.
TEST_F(HandleClientTest, FailedChecksStopBeforeAnythingElse) {
  FakeSpawn fake;
  HealthyNode(fake);
  // Registered after HealthyNode's active answer for docker; the test relies on this later answer
  // being the one given.
  Unit(fake, "docker", "inactive");
  Status st = HandleClient({"reg.test/k8s:v1.13.5", "--assume=yes", "198.18.0.2:6443"}, "/support/", "/run-dir/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Some of the environment checks are not passing");
  EXPECT_NE(log_.text().find("Some of the environment checks are not passing\n"), std::string::npos);
  EXPECT_EQ(console_.out().find("Checking env ..."), std::string::npos);
  EXPECT_TRUE(AfterChecks(fake).empty()) << utils::FormatList(AfterChecks(fake));
}

// Without an --assume word the script is skipped. With one it runs as /bin/sh followed by the
// support directory joined directly to envcheck.sh, which is why the directory ends in a slash,
// and ipvs is appended when IPVS was given. Each case then reaches the pull, which fails against
// the missing engine.
TEST_F(HandleClientTest, EnvironmentScriptRunsOnlyWithAssumeAfterTheChecks) {
  struct Case {
    Words words;
    std::vector<std::string> script;  // the commands between the checks and the pull
  } cases[] = {
      {{"198.18.0.9:5000/k8s:v1.13.5", "198.18.0.2:6443"}, {}},
      {{"198.18.0.9:5000/k8s:v1.13.5", "--assume=y", "198.18.0.2:6443"}, {"/bin/sh /support/envcheck.sh"}},
      {{"198.18.0.9:5000/k8s:v1.13.5", "IPVS", "--assume=yes"}, {"/bin/sh /support/envcheck.sh ipvs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatList(c.words));
    olog::ScopedConsoleCapture console;
    FakeSpawn fake;
    HealthyNode(fake);
    Status st = HandleClient(c.words, "/support/", "/run-dir/");
    // The pull cannot succeed here, so nothing on the node changes.
    ASSERT_FALSE(st);
    EXPECT_EQ(AfterChecks(fake), c.script);
    EXPECT_NE(console.out().find("Checking env ...\nTrying to pull image kube-proxy v1.13.5 from 198.18.0.9:5000/k8s\n"),
              std::string::npos)
        << console.out();
    EXPECT_EQ(console.out().find("Cleaning up"), std::string::npos);
  }
}

TEST_F(HandleClientTest, ScriptFailureOrAReferenceWithoutTagStopsBeforeThePull) {
  {
    FakeSpawn fake;
    HealthyNode(fake);
    // Every /bin/sh run exits with status 3; HandleClient returns the runner's error text and runs
    // nothing after the script.
    fake.On("/bin/sh", FakeAnswer{.err = "sysctl missing", .exit_status = 3});
    Status st = HandleClient({"reg.test/k8s:v1.13.5", "--assume=yes"}, "/support/", "/run-dir/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exit status 3");
    EXPECT_EQ(AfterChecks(fake), std::vector<std::string>{"/bin/sh /support/envcheck.sh"});
  }
  {
    olog::ScopedConsoleCapture console;
    FakeSpawn fake;
    HealthyNode(fake);
    // A reference without a tag fails after the checks but before any pull message. With no
    // --assume word the script does not run either, so nothing follows the checks.
    Status st = HandleClient({"reg.test/k8s", "198.18.0.2:6443"}, "/support/", "/run-dir/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid image reference \"reg.test/k8s\": expected <registry>:<tag>");
    EXPECT_EQ(console.out().find("Trying to pull"), std::string::npos);
    EXPECT_TRUE(AfterChecks(fake).empty());
  }
}

// Daemon-reload, restart and enable run in that order. In the second block restart fails with
// status 5, so enable never runs, and the error carries the exit status but not the error output.
TEST_F(JoinTest, ReloadKubeletRunsInOrderAndStopsAtTheFirstFailure) {
  {
    FakeSpawn fake;
    ASSERT_TRUE(ReloadKubelet());
    EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl restart kubelet",
                                                             "systemctl enable kubelet"}));
  }
  FakeSpawn fake;
  fake.On("systemctl restart", FakeAnswer{.err = "Unit kubelet.service not found.", .exit_status = 5});
  Status st = ReloadKubelet();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 5");
  EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl restart kubelet"}));
}

// Sets the six proxy variables and NO_PROXY. After UnsetenvProxy the six are gone and NO_PROXY
// keeps its value. NO_PROXY is removed at the end because setenv changes the environment of the
// whole test process.
TEST_F(JoinTest, UnsetenvProxyRemovesTheSixProxyVariablesOnly) {
  const char* proxies[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ftp_proxy", "FTP_PROXY"};
  for (const char* p : proxies) ::setenv(p, "http://198.18.0.1:3128", 1);
  ::setenv("NO_PROXY", "198.18.0.0/24", 1);
  ASSERT_TRUE(UnsetenvProxy());
  for (const char* p : proxies) EXPECT_EQ(std::getenv(p), nullptr) << p;
  ASSERT_NE(std::getenv("NO_PROXY"), nullptr);
  EXPECT_STREQ(std::getenv("NO_PROXY"), "198.18.0.0/24");
  ::unsetenv("NO_PROXY");
}

// FixImageRegistryV2 in a child whose /etc is a scratch file system; the report is what happened.
struct RegistryRun {
  // What InPrivateMounts returned for the child.
  bool child_ok = false;
  // Text that body returned in the child, carried out through a file in the temporary directory
  // because the child does not share this process's memory.
  std::string report;
};

// Makes a temporary directory holding the two source files that FixImageRegistryV2 installs, then
// runs body in a child whose /etc is private, so creating directories and files there leaves the
// host's /etc alone. with_sysconfig decides whether /etc/sysconfig/kubelet exists beforehand,
// which selects the file that gets installed. If mkdtemp fails, child_ok stays false and the
// report stays empty.
RegistryRun OnScratchEtc(bool with_sysconfig, const std::function<std::string(const std::string& dir)>& body) {
  char tmpl[] = "/tmp/corvane-kubelet-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::string dir = std::string(tmpl) + "/";
  std::ofstream(dir + "20-pod-infra-image.conf") << "drop-in\n";
  std::ofstream(dir + "kubelet-sysconfig") << "sysconfig\n";
  RegistryRun run;
  run.child_ok = testing::InPrivateMounts("/etc", [&] {
    fs::create_directories("/etc/systemd/system/kubelet.service.d");
    fs::create_directories("/etc/sysconfig");
    if (with_sysconfig) std::ofstream("/etc/sysconfig/kubelet") << "old\n";
    // The report goes under /tmp, which the child still shares with the parent since only /etc is
    // private.
    std::ofstream(dir + "report") << body(dir);
    return true;
  });
  std::ifstream in(dir + "report");
  std::stringstream ss;
  ss << in.rdbuf();
  run.report = ss.str();
  fs::remove_all(tmpl);
  return run;
}

// Returns the permission bits as four octal digits, a space and the content, such as 0644 drop-in,
// or an empty string when the file does not exist. Masking st_mode with 07777 drops the file-type
// bits.
std::string Installed(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::string(mode) + " " + ss.str();
}

// Runs FixImageRegistryV2 for a local node and two others with recording seams; `fail_on` makes the
// remote reload of that address fail.
std::string InstallEverywhere(const std::string& dir, const std::string& fail_on) {
  // The captures and the recording seams are set up inside the child, so the report holds only
  // this run. Copies from the temporary directory are printed as DIR/ so the expected text does
  // not depend on mkdtemp's random name.
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  FakeSpawn fake;
  std::string r;
  exec::ScopedRemoteSeam seam(exec::RemoteSeam{
      .exec =
          [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
            r += fmt::format("exec {} {}\n", address, command);
            exec::RemoteOutput o;
            // Only the node named by fail_on gets error output and an error; every other reload
            // succeeds.
            if (address == fail_on) {
              o.Stderr = "Failed to reload daemon";
              o.error = Error("Process exited with status 1");
            }
            return o;
          },
      .copy =
          [&](const exec::SshConfig&, std::string_view address, const std::vector<exec::ConfFiles>& files) {
            for (const auto& f : files) {
              r += fmt::format("copy {} {}{} -> {}{} {:04o}\n", address, f.FromDir == dir ? "DIR/" : f.FromDir,
                               f.FromFilename, f.ToDir, f.ToFilename, f.FileMode);
            }
            return Ok();
          },
  });
  config::ClusterConfig c;
  // Three nodes, the first being this machine, so it is reloaded through the local runner while
  // the other two are reached through the seam, each at address:22 as the report shows.
  c.Nodes = {"198.18.0.2", "198.18.0.3", "198.18.0.4"};
  c.MyIp = "198.18.0.2";
  exec::SshConfig ssh;
  Status st = FixImageRegistryV2(dir, &c, &ssh);
  r += st ? "ok\n" : "error: " + st.error().text() + "\n";
  for (const std::string& cmd : fake.commands_ran()) r += "ran: " + cmd + "\n";
  r += console.out();
  // Installed reads the real files under the private /etc, so the report shows which file this
  // machine received and with which mode.
  r += "drop-in: " + Installed("/etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf");
  r += "sysconfig: " + Installed("/etc/sysconfig/kubelet");
  return r;
}

// Without /etc/sysconfig/kubelet the drop-in is installed with mode 0644. With it,
// kubelet-sysconfig replaces that file's old content with mode 0755 and the drop-in is not
// installed. Each remote node gets the same file by copy, followed by its own daemon-reload.
TEST_F(JoinTest, RegistryFileFollowsTheSysconfigFileOnEveryNode) {
  RegistryRun drop_in = OnScratchEtc(false, [](const std::string& dir) { return InstallEverywhere(dir, ""); });
  ASSERT_TRUE(drop_in.child_ok) << drop_in.report;
  EXPECT_EQ(drop_in.report,
            "copy 198.18.0.3:22 DIR/20-pod-infra-image.conf -> /etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf "
            "0644\n"
            "exec 198.18.0.3:22 systemctl daemon-reload\n"
            "copy 198.18.0.4:22 DIR/20-pod-infra-image.conf -> /etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf "
            "0644\n"
            "exec 198.18.0.4:22 systemctl daemon-reload\n"
            "ok\n"
            "ran: systemctl daemon-reload\n"
            "drop-in: 0644 drop-in\n"
            "sysconfig: ");

  RegistryRun sysconfig = OnScratchEtc(true, [](const std::string& dir) { return InstallEverywhere(dir, ""); });
  ASSERT_TRUE(sysconfig.child_ok) << sysconfig.report;
  EXPECT_EQ(sysconfig.report,
            "copy 198.18.0.3:22 DIR/kubelet-sysconfig -> /etc/sysconfig/kubelet 0755\n"
            "exec 198.18.0.3:22 systemctl daemon-reload\n"
            "copy 198.18.0.4:22 DIR/kubelet-sysconfig -> /etc/sysconfig/kubelet 0755\n"
            "exec 198.18.0.4:22 systemctl daemon-reload\n"
            "ok\n"
            "ran: systemctl daemon-reload\n"
            "drop-in: sysconfig: 0755 sysconfig\n");
}

TEST_F(JoinTest, FailedReloadShowsItsErrorOutputAndStops) {
  RegistryRun remote = OnScratchEtc(false, [](const std::string& dir) { return InstallEverywhere(dir, "198.18.0.3:22"); });
  ASSERT_TRUE(remote.child_ok) << remote.report;
  EXPECT_EQ(remote.report.find("198.18.0.4"), std::string::npos) << remote.report;
  EXPECT_NE(remote.report.find("error: Process exited with status 1\nran: systemctl daemon-reload\n"
                               "[ERROR] Failed to reload daemon\n"),
            std::string::npos)
      << remote.report;

  // Node addresses need not be IP addresses: MyIp client matches its entry in Nodes. The failing
  // local reload returns the runner's exit status and shows its error output on the console.
  RegistryRun local = OnScratchEtc(false, [](const std::string& dir) {
    olog::ScopedConsoleCapture console;
    FakeSpawn fake;
    fake.On("systemctl daemon-reload", FakeAnswer{.err = "Access denied", .exit_status = 1});
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [](const exec::SshConfig&, std::string_view, std::string_view) { return exec::RemoteOutput{}; },
        .copy = [](const exec::SshConfig&, std::string_view, const std::vector<exec::ConfFiles>&) { return Ok(); },
    });
    config::ClusterConfig c;
    c.Nodes = {"client", "198.18.0.3"};
    c.MyIp = "client";
    exec::SshConfig ssh;
    Status st = FixImageRegistryV2(dir, &c, &ssh);
    return (st ? std::string("ok") : st.error().text()) + "|" + console.out() + "|" +
           utils::Join(fake.commands_ran(), ",");
  });
  ASSERT_TRUE(local.child_ok) << local.report;
  EXPECT_EQ(local.report, "exit status 1|[ERROR] Access denied\n|systemctl daemon-reload");
}

// The local reload goes through the runner: under DEBUG its command line and output are shown; it has no
// deadline of its own, so the runner's is set far beyond any reload.
TEST_F(JoinTest, LocalReloadIsShownUnderDebugAndHasNoShortDeadline) {
  // The spawn hook replaces the process start: it records the requested timeout and writes to the
  // error sink. Under DEBUG the console shows the command line and an end marker, while the
  // command's error output goes to the error stream. Exactly one run with a timeout of at least a
  // year must have been requested.
  RegistryRun local = OnScratchEtc(false, [](const std::string& dir) {
    ::setenv("DEBUG", "1", 1);
    std::vector<std::chrono::seconds> limits;
    exec::ScopedSpawnHook hook([&](const exec::SpawnRequest& req, const exec::OutputSink&, const exec::OutputSink& err) {
      limits.push_back(req.timeout);
      err("reloaded\n");
      return exec::SpawnOutcome{.started = true, .exit_status = 0};
    });
    olog::ScopedConsoleCapture console;
    config::ClusterConfig c;
    c.Nodes = {"client"};
    c.MyIp = "client";
    // No SSH settings are needed when the only node is this machine.
    Status st = FixImageRegistryV2(dir, &c, nullptr);
    const bool long_enough = limits.size() == 1 && limits[0] >= std::chrono::hours(24 * 365);
    return fmt::format("{}|{}|{}|{}", st ? "ok" : st.error().text(), long_enough, console.out(), console.err());
  });
  ASSERT_TRUE(local.child_ok) << local.report;
  EXPECT_EQ(local.report,
            "ok|true|\n[DEBUG] Running cmd: 'systemctl daemon-reload'\n\n\n[DEBUG] --------- End cmd output ---------\n|"
            "reloaded\n");
}

// With no nodes the call succeeds and runs nothing. A remote node with a null SshConfig is refused
// with an error naming it, before any copy, remote exec or local command.
TEST_F(JoinTest, RegistryFileWithNoNodesOrNoWayToReachThem) {
  FakeSpawn fake;
  int remote_calls = 0;
  exec::ScopedRemoteSeam seam(exec::RemoteSeam{
      .exec =
          [&](const exec::SshConfig&, std::string_view, std::string_view) {
            ++remote_calls;
            return exec::RemoteOutput{};
          },
      .copy =
          [&](const exec::SshConfig&, std::string_view, const std::vector<exec::ConfFiles>&) {
            ++remote_calls;
            return Ok();
          },
  });
  config::ClusterConfig empty;
  EXPECT_TRUE(FixImageRegistryV2("/nonexistent/", &empty, nullptr));

  config::ClusterConfig remote_only;
  remote_only.Nodes = {"198.18.0.3"};
  Status st = FixImageRegistryV2("/nonexistent/", &remote_only, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no SSH settings to reach node 198.18.0.3");
  EXPECT_EQ(remote_calls, 0);
  EXPECT_TRUE(fake.commands_ran().empty());
}

}  // namespace
}  // namespace corvane::lifecycle
