// The cluster pre-flight's flow with the process seam, the remote seam and a small fake engine replaced
// for the host: which node is checked how, the remote command texts, the verdicts and where it stops.
#include "checks/preflight.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>


#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_pull_engine.hpp"
#include "harness/fakes/background_process.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::checks {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;
using testing::ScopedEnv;

// Support directory handed to RunSanityCheck; the trailing slash lets tests join file names
// straight onto it, as with kSupport plus "envcheck.sh".
constexpr const char* kSupport = "/usr/local/share/kubeadm/corvane/";
// Both the local fake and every FakeNodes report this package by default, so the version
// comparison passes unless a test gives one node another answer.
constexpr const char* kRpmAnswer = "corvane-1.0.4-2.0.1.el7.x86_64";
// Default dry-run output of a passing node; the failure line below differs in level and text, and
// tests feed either as the dry-run answer.
constexpr const char* kSuccessLine = "\n[INFO] Successfully validated system settings for Node Type: ha-master\n";
constexpr const char* kFailureLine = "\n[ERROR] Failed to validate system settings for Node Type: ha-master, assume: false\n";

// The other nodes: answers each remote command by the longest matching prefix, remembers what ran where.
class FakeNodes {
 public:
  // Installs the remote seam for its lifetime; each remote exec is recorded, then answered from
  // the registered prefixes.
  FakeNodes()
      : seam_({.exec = [this](const exec::SshConfig&, std::string_view address, std::string_view command) {
                 // Recorded before matching, so commands that get no registered answer still
                 // appear in ran() and ranOn().
                 ran_.push_back(std::string(address) + " " + std::string(command));
                 exec::RemoteOutput best;
                 size_t best_len = 0;
                 for (const auto& [prefix, out] : answers_) {
                   const std::string line = std::string(address) + " " + std::string(command);
                   // The address reaches the seam with its ":22" port, so address-qualified
                   // prefixes match the joined line and plain ones match the command alone.
                   if ((line.starts_with(prefix) || command.starts_with(prefix)) && prefix.size() >= best_len) {
                     best = out;
                     best_len = prefix.size();
                   }
                 }
                 // With no matching prefix the answer is a default-constructed RemoteOutput.
                 return best;
               },
               .copy = {}}) {
    // Defaults for a ready node: same package version, package listed as installed, and a passing
    // dry-run.
    On("rpm -q corvane", {.Stdout = std::string(kRpmAnswer) + "\n"});
    On("yum list installed corvane", {.Stdout = "Installed Packages\n"});
    On("DEBUG=", {.Stdout = kSuccessLine});
  }
  // prefix matches the command, or "<address>:22 <command>".
  void On(std::string prefix, exec::RemoteOutput out) { answers_.emplace_back(std::move(prefix), std::move(out)); }
  // Every recorded "address command" line, in call order.
  const std::vector<std::string>& ran() const { return ran_; }
  std::vector<std::string> ranOn(std::string_view address) const {
    std::vector<std::string> out;
    for (const std::string& r : ran_) {
      if (r.starts_with(std::string(address) + ":22 ")) out.push_back(r.substr(address.size() + 4));
    }
    return out;
  }

 private:
  // Kept in registration order, which decides ties between prefixes of equal length.
  std::vector<std::pair<std::string, exec::RemoteOutput>> answers_;
  std::vector<std::string> ran_;
  // Declared last so it is built after, and torn down before, the vectors its lambda reads and
  // writes.
  exec::ScopedRemoteSeam seam_;
};

// Models a remote command that exited with status 1; the error text is what the pull-failure log
// expectation searches for.
exec::RemoteOutput Failed(std::string err) {
  return {.Stdout = "", .Stderr = std::move(err), .error = Error("Process exited with status 1")};
}

// Searches again from one past each hit, so overlapping matches count: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A cluster of three masters behind keepalived, run from a machine that is none of them, so that every
// listed node takes the remote path.
config::ClusterConfig RemoteCluster(std::vector<std::string> nodes) {
  return {.Nodes = std::move(nodes), .MyIp = "10.0.0.1", .Image = "reg.test:5000/k8s", .ImageVersion = "v1.13.5",
          .ApiBindPort = "6443", .CoreDNS = false, .KproxyMode = "iptables"};
}

// Fixture state lives for a whole test, so fakes, captured output and recorded commands accumulate
// across loop iterations; tests mark a starting size and look only past it.
class PreflightTest : public ::testing::Test {
 protected:
  // Color off keeps console text comparable byte for byte, and an unset DEBUG makes the remote
  // dry-run start with "DEBUG= ".
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
    // Same version as the remote default, so the package comparison agrees.
    fake_.On("rpm -q corvane", FakeAnswer{.out = kRpmAnswer});
  }
  // A node whose suite passes: firewalld not running (ports skipped), docker enabled, SELinux permissive.
  void HealthySuite() {
    // Inactive firewalld, enabled and running docker and permissive SELinux together make the
    // local suite pass.
    Unit("firewalld", "inactive", "dead", "enabled");
    Unit("docker", "active", "running", "enabled");
    fake_.On("getenforce", FakeAnswer{.out = "Permissive"});
  }
  // Fakes the systemctl show properties of one unit; the trailing space in the prefix keeps one
  // unit name from matching a longer one that begins with it.
  void Unit(std::string_view unit, std::string_view active, std::string_view sub, std::string_view enabled) {
    fake_.On("systemctl show --no-pager " + std::string(unit) + " ",
             FakeAnswer{.out = "ActiveState=" + std::string(active) + "\nUnitFileState=" + std::string(enabled) +
                               "\nLoadState=loaded\nSubState=" + std::string(sub) + "\n"});
  }
  // Local commands run so far that start with prefix, over the whole test, not just the latest
  // RunSanityCheck.
  std::vector<std::string> Ran(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : fake_.commands_ran()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // Fixed TERM so the remote dry-run text carries a known value.
  ScopedEnv term_{"TERM", "xterm"};
  FakeSpawn fake_;
  // Default remote nodes for tests that need no special answers; tests that do declare their own
  // FakeNodes inside, and their expectations on that object show their seam is the one reached.
  FakeNodes nodes_;
  olog::ScopedLogCapture log_;
  // Captures the console for the whole test, so per-iteration checks cut it at a saved size.
  olog::ScopedConsoleCapture console_;
  exec::SshConfig ssh_;
};

// Single master: checked locally as a master, pulling pause and kube-proxy, and failing when
// docker is disabled.
TEST_F(PreflightTest, SingleMasterIsCheckedLocallyAsMasterAndPullsItsKubeProxy) {
  struct Case {
    bool docker_enabled;
    bool ok;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docker_enabled);
    // A fresh engine each iteration, so pulls() holds only this case's pulls.
    testing::FakePullEngine engine;
    ScopedEnv host("DOCKER_HOST", engine.host());
    HealthySuite();
    // Registered after HealthySuite, turning the docker unit disabled for the failing case.
    if (!c.docker_enabled) Unit("docker", "inactive", "dead", "disabled");
    const size_t out_before = console_.out().size();
    config::ClusterConfig cfg{.Nodes = {"10.0.0.1"}, .MyIp = "10.0.0.1", .Image = "reg.test:5000/k8s",
                              .ImageVersion = "v1.12.7", .ApiBindPort = "6443", .SingleMaster = true,
                              .KproxyMode = "iptables"};
    // assume is false, so no environment script runs.
    auto s = RunSanityCheck(cfg, ssh_, false, kSupport);
    const std::string out = console_.out().substr(out_before);
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_NE(out.find("[INFO system] Checking 10.0.0.1\n"), std::string::npos) << out;
    // No package comparison and no SSH for a single master; the suite ran for a master.
    EXPECT_TRUE(nodes_.ran().empty());
    // rpm was never run locally in any iteration, as Ran covers the whole test.
    EXPECT_TRUE(Ran("rpm").empty());
    // The verdict is taken only after the pull, so the failing node pulled too.
    EXPECT_EQ(engine.pulls(), (std::vector<std::string>{"reg.test:5000/k8s/pause:3.1", "reg.test:5000/k8s/kube-proxy:v1.12.7"}));
    if (c.ok) {
      EXPECT_NE(out.find("[INFO] Successfully validated system settings for Node Type: master\n\n"), std::string::npos)
          << out;
      EXPECT_NE(out.find("[INFO system] Successfully validated node 10.0.0.1\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(s.error().text(), "Please fix the environment on node: 10.0.0.1");
      EXPECT_NE(out.find("[ERROR system] Node Validation failed. Please fix the environment on 10.0.0.1\n"),
                std::string::npos)
          << out;
    }
  }
}

// With assume the local node runs the environment script with the proxy mode, and CoreDNS asks
// uname for the kernel; 3.10.0 is below 4.14.35, so the check fails before any pull.
TEST_F(PreflightTest, LocalAssumeRunsEnvcheckAndAnOldKernelStopsBeforeThePull) {
  testing::FakePullEngine engine;
  ScopedEnv host("DOCKER_HOST", engine.host());
  HealthySuite();
  fake_.On("uname -r", FakeAnswer{.out = "3.10.0-957.el7.x86_64"});
  config::ClusterConfig cfg{.Nodes = {"10.0.0.1"}, .MyIp = "10.0.0.1", .Image = "reg.test:5000/k8s",
                            .ImageVersion = "v1.13.5", .ApiBindPort = "6443", .CoreDNS = true,
                            .SingleMaster = true, .KproxyMode = "ipvs"};
  // assume is true here, so envcheck.sh runs.
  auto s = RunSanityCheck(cfg, ssh_, true, kSupport);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("minimum kernel version required for CoreDNS is 4.14.35"), std::string::npos)
      << s.error().text();
  EXPECT_EQ(Ran("/bin/sh"), (std::vector<std::string>{"/bin/sh /usr/local/share/kubeadm/corvane/envcheck.sh ipvs"}));
  // The kernel is read once, after the script passed.
  EXPECT_EQ(Ran("uname"), (std::vector<std::string>{"uname -r"}));
  EXPECT_TRUE(engine.pulls().empty());

  // A failing environment script ends the node's steps there.
  fake_.On("/bin/sh", FakeAnswer{.err = "firewalld not running", .exit_status = 2});
  // Second run with the script now exiting 2: it stops before uname.
  s = RunSanityCheck(cfg, ssh_, true, kSupport);
  ASSERT_FALSE(s);
  EXPECT_NE(log_.text().find("local envcheck.sh fail"), std::string::npos) << log_.text();
  // Still 1 because Ran counts both runs: one uname from the first run, none from the second.
  EXPECT_EQ(Ran("uname").size(), 1u);
}

// A master that is to hold the virtual IP address fails its check without the keepalived package, and
// the finding names the command that installs it; behind a load balancer keepalived is not asked for.
TEST_F(PreflightTest, AMissingKeepalivedStopsAMasterThatHoldsTheVirtualAddress) {
  struct Case {
    std::string name;
    std::string load_balancer;
    bool installed;
    bool ok;
  } cases[] = {
      {"keepalived installed", "", true, true},
      {"keepalived missing", "", false, false},
      {"behind a load balancer", "10.0.0.200:6443", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePullEngine engine;
    ScopedEnv host("DOCKER_HOST", engine.host());
    HealthySuite();
    // rpm's exit status 1 stands for a package that is not installed.
    fake_.On("rpm -q keepalived", c.installed ? FakeAnswer{.out = "keepalived-1.3.5-19.el7.x86_64\n"}
                                              : FakeAnswer{.out = "package keepalived is not installed\n",
                                                           .exit_status = 1});
    const size_t out_before = console_.out().size();
    // Counted before the run so only this case's keepalived queries are compared.
    const size_t ran_before = Ran("rpm -q keepalived").size();
    config::ClusterConfig cfg{.Nodes = {"10.0.0.1"}, .MyIp = "10.0.0.1", .Image = "reg.test:5000/k8s",
                              .ImageVersion = "v1.13.5", .LoadBalancer = c.load_balancer, .ApiBindPort = "6443",
                              .KproxyMode = "iptables"};
    auto s = RunSanityCheck(cfg, ssh_, false, kSupport);
    const std::string out = console_.out().substr(out_before);
    // Exactly one keepalived query with no load balancer, none behind one.
    EXPECT_EQ(Ran("rpm -q keepalived").size() - ran_before, c.load_balancer.empty() ? 1u : 0u);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().text() << "\n" << out;
      EXPECT_EQ(out.find("keepalived is not installed"), std::string::npos) << out;
      // Passing cases need no error checks.
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Please fix the environment on node: 10.0.0.1");
    EXPECT_NE(out.find("\n[ERROR keepalived] keepalived is not installed; it is required to hold the virtual IP "
                       "address. To Fix Run:\nyum install -y keepalived\n"),
              std::string::npos)
        << out;
  }
}

// Remote verdict: without assume it is the dry-run's output, with assume the envcheck output
// decides instead, even against the dry-run.
TEST_F(PreflightTest, RemoteVerdictComesFromDryRunOrFromEnvcheckWithAssume) {
  struct Case {
    const char* name;
    bool assume;
    std::string dry_run_out;
    std::string envcheck_out;
    bool ok;
  } cases[] = {
      {"dry-run success", false, std::string("[WARNING] x\n") + kSuccessLine, "", true},
      {"dry-run failure", false, std::string("\n[ERROR docker] Failed to get status of the docker") + kFailureLine, "",
       false},
      {"envcheck replaces a good dry-run", true, kSuccessLine, "envcheck: 2 settings wrong\n", false},
      {"envcheck replaces a bad dry-run", true, kFailureLine, "exit status 0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodes nodes;
    // Same length as the constructor's "DEBUG=" prefix and registered later, so it replaces the
    // default dry-run answer.
    nodes.On("DEBUG=", {.Stdout = c.dry_run_out});
    // Keyed by the full script path under the support directory.
    nodes.On(std::string(kSupport) + "envcheck.sh", {.Stdout = c.envcheck_out});
    const size_t out_before = console_.out().size();
    auto s = RunSanityCheck(RemoteCluster({"10.0.0.2"}), ssh_, c.assume, kSupport);
    const std::string out = console_.out().substr(out_before);
    EXPECT_EQ(s.has_value(), c.ok) << out;
    // Whichever output decided is echoed to the console.
    const std::string& verdict = c.assume ? c.envcheck_out : c.dry_run_out;
    EXPECT_NE(out.find(verdict), std::string::npos) << out;
    if (!c.ok) {
      EXPECT_EQ(s.error().text(), "Please fix the environment on node: 10.0.0.2");
    }
    // The pull comes before the verdict is judged.
    EXPECT_EQ(nodes.ranOn("10.0.0.2").back(), "/usr/bin/corvane docker trypull reg.test:5000/k8s /kube-proxy:v1.13.5");
  }
}

TEST_F(PreflightTest, RemoteCommandTexts) {
  struct Case {
    const char* name;
    // "-" keeps DEBUG out of the environment; otherwise its text is placed in the dry-run command.
    std::string debug;  // "-": unset
    std::string term;
    bool assume;
    std::string kproxy, lb;
    bool coredns;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "-", "xterm", false, "iptables", "", false,
       {"rpm -q corvane", "yum list installed corvane",
        "DEBUG= TERM=xterm /usr/bin/corvane dry-run ha-master --port=7443 --assume=no --keepalived=10.0.0.2",
        "/usr/bin/corvane docker trypull reg.test:5000/k8s /kube-proxy:v1.13.5"}},
      {"everything", "1", "xterm-256color", true, "ipvs", "", true,
       {"rpm -q corvane", "yum list installed corvane",
        "DEBUG=1 TERM=xterm-256color /usr/bin/corvane dry-run ha-master --port=7443 --assume=yes ipvs "
        "--keepalived=10.0.0.2",
        "/usr/local/share/kubeadm/corvane/envcheck.sh ipvs", "uname -r",
        "/usr/bin/corvane docker trypull reg.test:5000/k8s /kube-proxy:v1.13.5"}},
      {"load balancer, unset values", "-", "", false, "iptables", "lb.test:6443", false,
       {"rpm -q corvane", "yum list installed corvane",
        "DEBUG= TERM= /usr/bin/corvane dry-run ha-master --port=7443 --assume=no",
        "/usr/bin/corvane docker trypull reg.test:5000/k8s /kube-proxy:v1.13.5"}},
      // Values from the environment cannot add commands on the other node.
      {"hostile environment", "1; reboot", "xterm;touch /tmp/owned", false, "iptables", "lb", false,
       {"rpm -q corvane", "yum list installed corvane",
        "DEBUG='1; reboot' TERM='xterm;touch /tmp/owned' /usr/bin/corvane dry-run ha-master --port=7443 --assume=no",
        "/usr/bin/corvane docker trypull reg.test:5000/k8s /kube-proxy:v1.13.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DEBUG is set per case and unset again after the run, so no value leaks into the next case or
    // test.
    if (c.debug == "-") {
      ::unsetenv("DEBUG");
    } else {
      ::setenv("DEBUG", c.debug.c_str(), 1);
    }
    ScopedEnv term("TERM", c.term);
    FakeNodes nodes;
    // A kernel of 4.14.35 meets the CoreDNS minimum, letting the "everything" case reach the pull.
    nodes.On("uname -r", {.Stdout = "4.14.35-1902.el7uek.x86_64\n"});
    nodes.On(std::string(kSupport) + "envcheck.sh", {.Stdout = kSuccessLine});
    config::ClusterConfig cfg = RemoteCluster({"10.0.0.2"});
    // Shows up as --port=7443 in the dry-run.
    cfg.ApiBindPort = "7443";
    cfg.KproxyMode = c.kproxy;
    // With a load balancer the dry-run carries no --keepalived option.
    cfg.LoadBalancer = c.lb;
    cfg.CoreDNS = c.coredns;
    auto s = RunSanityCheck(cfg, ssh_, c.assume, kSupport);
    ::unsetenv("DEBUG");
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_EQ(nodes.ranOn("10.0.0.2"), c.want);
  }
}

// Only the pull fails; the dry-run keeps its passing default answer from nodes_.
TEST_F(PreflightTest, FailedRemotePullGivesTheTwoLineMessage) {
  nodes_.On("/usr/bin/corvane docker trypull", Failed("Error: pull access denied"));
  auto s = RunSanityCheck(RemoteCluster({"10.0.0.2"}), ssh_, false, kSupport);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Pulling kube-proxy:v1.13.5 image failed\n"
            "Please check if image exists or `docker login reg.test:5000/k8s` required on node 10.0.0.2\n");
  // The node's verdict was shown before the pull.
  EXPECT_TRUE(console_.out().ends_with(std::string("[INFO system] Checking 10.0.0.2\n") + kSuccessLine))
      << console_.out();
  // The verdict was printed, but the node's success line is not, since the pull failed after it.
  EXPECT_EQ(console_.out().find("Successfully validated node"), std::string::npos);
  EXPECT_NE(log_.text().find("docker trypull reg.test:5000/k8s Process exited with status 1"), std::string::npos)
      << log_.text();
}

// Duplicate node entries are not merged: each is counted, dry-run and all.
TEST_F(PreflightTest, NodeListedTwiceIsCheckedTwice) {
  auto s = RunSanityCheck(RemoteCluster({"10.0.0.2", "10.0.0.2"}), ssh_, false, kSupport);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(Count(console_.out(), "[INFO system] Checking 10.0.0.2\n"), 2u);
  EXPECT_EQ(Count(console_.out(), "[INFO system] Successfully validated node 10.0.0.2\n"), 2u);
  size_t dry_runs = 0;
  // Each dry-run command starts with "DEBUG=", which tells it from the other commands.
  for (const std::string& c : nodes_.ranOn("10.0.0.2")) dry_runs += c.starts_with("DEBUG=") ? 1 : 0;
  EXPECT_EQ(dry_runs, 2u);
}

TEST_F(PreflightTest, StopsAtTheFirstNodeThatIsNotReady) {
  nodes_.On("10.0.0.3:22 DEBUG=", {.Stdout = kFailureLine});
  auto s = RunSanityCheck(RemoteCluster({"10.0.0.2", "10.0.0.3", "10.0.0.4"}), ssh_, false, kSupport);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Please fix the environment on node: 10.0.0.3");
  EXPECT_NE(console_.out().find("[INFO system] Successfully validated node 10.0.0.2\n"), std::string::npos);
  EXPECT_EQ(console_.out().find("Checking 10.0.0.4"), std::string::npos);
  // Only the package comparison, which comes first, reached the last node.
  EXPECT_EQ(nodes_.ranOn("10.0.0.4"), (std::vector<std::string>{"rpm -q corvane"}));
}

TEST_F(PreflightTest, PackageProblemsStopBeforeTheDryRun) {
  {
    // A different version on one master: no node is examined.
    FakeNodes nodes;
    // A different release on the second node; the package comparison runs over every node before
    // any is checked.
    nodes.On("10.0.0.3:22 rpm -q corvane", {.Stdout = "corvane-1.0.3-2.0.1.el7.x86_64\n"});
    auto s = RunSanityCheck(RemoteCluster({"10.0.0.2", "10.0.0.3"}), ssh_, false, kSupport);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Version of corvane is not same on remote node 10.0.0.3");
    // No "Checking" line at all, so no node reached the dry-run.
    EXPECT_EQ(console_.out().find("Checking"), std::string::npos);
  }
  {
    // The package is missing on the node: the recorded findings are printed.
    FakeNodes nodes;
    // The yum query failing marks the package as missing on the node.
    nodes.On("yum list installed corvane", Failed("Error: No matching Packages to list"));
    auto s = RunSanityCheck(RemoteCluster({"10.0.0.2"}), ssh_, false, kSupport);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Failed to validate remote corvane version");
    EXPECT_NE(console_.out().find("[ERROR corvaneVersion] Invalid system configurations. To Fix Run:\n"
                                  "yum install corvane-1.0.4-2.0.1.el7\n"),
              std::string::npos)
        << console_.out();
    // The node's commands end at the yum query; no dry-run and no pull followed.
    EXPECT_EQ(nodes.ranOn("10.0.0.2"), (std::vector<std::string>{"rpm -q corvane", "yum list installed corvane"}));
  }
}

}  // namespace
}  // namespace corvane::checks
