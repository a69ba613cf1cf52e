// The node check suite's logic against a recording process seam; the dry-run command end to end is in
// the integration tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "checks/check.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::checks {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;

void Unit(FakeSpawn& fake, std::string_view unit, std::string_view active, std::string_view sub,
          std::string_view enabled) {
  // Answers the systemctl show command of exactly this unit, followed by a space, with the given
  // active, sub and enabled states and LoadState=loaded.
  fake.On("systemctl show --no-pager " + std::string(unit) + " ",
          FakeAnswer{.out = "ActiveState=" + std::string(active) + "\nUnitFileState=" + std::string(enabled) +
                            "\nLoadState=loaded\nSubState=" + std::string(sub) + "\n"});
}

// Flattens the recorded findings to "Type: Reason", in the order they were recorded, for
// comparison.
std::vector<std::string> Reasons(const SystemCheck& sc) {
  std::vector<std::string> out;
  for (const olog::Msg& m : sc.TerminalCmdErrors) out.push_back(m.Type + ": " + m.Reason);
  return out;
}

// The commands the fake ran that start with prefix, in the order they ran.
std::vector<std::string> Matching(const FakeSpawn& fake, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& c : fake.commands_ran()) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour is off so the captured text has no escape codes. DEBUG is unset so an environment
    // setting cannot add debug lines to the console output.
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
  // As fixture members, the captures hold every test's log and console output for the test's whole
  // lifetime.
  olog::ScopedLogCapture log_;
  olog::ScopedConsoleCapture console_;
};

TEST_F(ChecksTest, RecordingLogsAtErrorAndCountsWithoutPrinting) {
  SystemCheck sc;
  // record logs an ERROR line at once and adds one to ReturnCode for each finding, but prints to
  // the console only when PrintAllTerminalCmdErrors runs. Each printed finding starts with a blank
  // line; when fix commands were given, it ends with "To Fix Run:" and the commands.
  sc.record("selinux", "bad mode", std::vector<std::string>{"setenforce 0"});
  sc.record("system", "no fix");
  EXPECT_EQ(sc.ReturnCode, 2);
  EXPECT_EQ(console_.out(), "");
  EXPECT_NE(log_.text().find("[ERROR selinux] bad mode. To Fix Run:\nsetenforce 0\n"), std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("[ERROR system] no fix\n"), std::string::npos);
  sc.PrintAllTerminalCmdErrors();
  EXPECT_EQ(console_.out(), "\n[ERROR selinux] bad mode. To Fix Run:\nsetenforce 0\n\n[ERROR system] no fix\n");
}

TEST_F(ChecksTest, AssumeThatFailsToOpenPortsRecordsTheLastError) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "active", "running", "enabled");
  fake.On("firewall-cmd --query-port=", FakeAnswer{.out = "no", .exit_status = 1});
  fake.On("firewall-cmd --query-masquerade", FakeAnswer{.out = "yes"});
  fake.On("firewall-cmd --add-port=8472/udp --permanent", FakeAnswer{.exit_status = 1});
  SystemCheck sc;
  // Every port query answers no and masquerade is already on, so the failure to open ports is the
  // single finding. Its reason wraps the text of the last OpenPorts failure.
  sc.FirewallRule(0, false, true, false);
  EXPECT_EQ(Reasons(sc), std::vector<std::string>{"firewall: Failed to open the ports: Failed cmd: firewall-cmd "
                                                  "--add-port=8472/udp --permanent, error: exit status 1"});
  EXPECT_EQ(Matching(fake, "firewall-cmd --add-port").size(), 5u);  // two ports opened, the third failed
}

TEST_F(ChecksTest, SingleMasterWithIpvsChecksTheApiPortTheMasterAndTheIpvsSets) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "active", "running", "enabled");
  fake.On("firewall-cmd --query", FakeAnswer{.out = "yes"});
  SystemCheck sc;
  // The API port is queried first, then the master list, then the ipvs list. Every query answers
  // yes, so nothing is recorded.
  sc.FirewallRule(6443, true, false, true);
  EXPECT_EQ(sc.ReturnCode, 0);
  std::vector<std::string> want;
  for (const char* p :
       {"6443/tcp", "10255/tcp", "10250/tcp", "8472/udp", "443/tcp", "53/tcp", "53/udp", "8080/tcp", "6379/tcp"}) {
    want.push_back(std::string("firewall-cmd --query-port=") + p);
  }
  EXPECT_EQ(Matching(fake, "firewall-cmd --query-port"), want);
}

TEST_F(ChecksTest, MasqueradeOutcomes) {
  struct Case {
    FakeAnswer query;
    bool assume;
    FakeAnswer add;
    std::string error;  // "" for none
    std::vector<std::string> recorded;
  } cases[] = {
      {{.out = "yes"}, false, {}, "", {}},
      {{.out = "maybe", .exit_status = 1}, false, {}, "", {}},
      {{.timed_out = true}, false, {}, "Failed to query masquerade", {}},
      {{.out = " no ", .exit_status = 1}, true, {}, "", {}},
      {{.out = "no", .exit_status = 1}, true, {.exit_status = 13}, "Failed to do --add-masquerade exit status 13", {}},
      {{.out = "no", .exit_status = 1},
       false,
       {},
       "Masquerading is required for flannel to run properly",
       {"firewall: Masquerading is required for flannel to run properly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.out + (c.assume ? " assume" : ""));
    FakeSpawn fake;
    Unit(fake, "firewalld", "active", "running", "enabled");
    fake.On("firewall-cmd --query-masquerade", c.query);
    fake.On("firewall-cmd --add-masquerade", c.add);
    SystemCheck sc;
    Status st = sc.Masquerade(c.assume);
    // An OK status is compared as the empty string.
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(Reasons(sc), c.recorded);
    if (!c.recorded.empty()) {
      EXPECT_EQ(sc.TerminalCmdErrors[0].Cmds, std::vector<std::string>{"firewall-cmd --add-masquerade --permanent"});
    }
    // --add-masquerade runs only under assume; in both assume cases the query said no.
    EXPECT_EQ(Matching(fake, "firewall-cmd --add-masquerade").size(), c.assume ? 1u : 0u);
  }
}

TEST_F(ChecksTest, MasqueradeAndVrrpRuleAreNotLookedAtWithoutActiveFirewalld) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "inactive", "dead", "enabled");
  SystemCheck sc;
  // Each of the two methods reads firewalld's state itself. When firewalld is not active, each
  // returns OK with no further commands and no findings.
  EXPECT_TRUE(sc.Masquerade(false));
  EXPECT_TRUE(sc.KeepalivedRule("127.0.0.1", false));
  EXPECT_EQ(sc.ReturnCode, 0);
  EXPECT_EQ(fake.commands_ran().size(), 2u);  // the two unit reads
}

TEST_F(ChecksTest, KernelModulesReportsEachMissingModule) {
  FakeSpawn fake;
  // The first column of lsmod is matched against the required modules by whole name. nf_conntrack
  // is loaded but does not stand in for nf_conntrack_ipv4, which is reported with its modprobe
  // fix.
  fake.On("lsmod", FakeAnswer{.out = "Module                  Size  Used by\nip_vs_sh               16384  0\n"
                                     "ip_vs_wrr              16384  0\nip_vs_rr               16384  0\n"
                                     "ip_vs                 172032  6 ip_vs_rr,ip_vs_sh,ip_vs_wrr\n"
                                     "nf_conntrack          172032  1 ip_vs\n"});
  SystemCheck sc;
  sc.KernelModule();
  EXPECT_EQ(Reasons(sc), std::vector<std::string>{"kernelModules: Module nf_conntrack_ipv4 is not loaded"});
  EXPECT_EQ(sc.TerminalCmdErrors[0].Cmds, std::vector<std::string>{"modprobe nf_conntrack_ipv4"});
}

TEST_F(ChecksTest, FailingProbesAreRecordedWithTheirOutput) {
  FakeSpawn fake;
  fake.On("lsmod",
          FakeAnswer{.out = "partial", .err = "lsmod: ERROR: could not open '/proc/modules'", .exit_status = 1});
  fake.On("getenforce", FakeAnswer{.not_found = true});
  SystemCheck sc;
  sc.KernelModule();
  sc.Selinux();
  // A non-zero exit or a missing executable records "Unexpected response" followed by stdout,
  // stderr and the error. The partial lsmod output is not parsed for modules, so each probe
  // records exactly one finding.
  EXPECT_EQ(Reasons(sc), (std::vector<std::string>{
                             "kernelModules: Unexpected response from 'lsmod'. [partial] [lsmod: ERROR: could not open "
                             "'/proc/modules'] exit status 1",
                             "selinux: Unexpected response from 'getenforce'. [] [] exec: \"getenforce\": executable "
                             "file not found in $PATH"}));
}

TEST_F(ChecksTest, DebugModeAnnouncesTheModuleCheck) {
  FakeSpawn fake;
  // Every required module is present, so the check passes and only debug lines are printed.
  fake.On("lsmod", FakeAnswer{.out = "Module Size Used by\nip_vs 1 0\nip_vs_rr 1 0\nip_vs_wrr 1 0\nip_vs_sh 1 0\n"
                                     "nf_conntrack_ipv4 1 0\n"});
  ::setenv("DEBUG", "1", 1);
  SystemCheck sc;
  sc.KernelModule();
  ::unsetenv("DEBUG");
  EXPECT_EQ(sc.ReturnCode, 0);
  const std::string& out = console_.out();
  EXPECT_TRUE(
      out.starts_with("\n[DEBUG kernelModules] checking kernel modules\n"
                      "[DEBUG kernelModules] Checking kernal modules: ip_vs, ip_vs_rr, ip_vs_wrr, ip_vs_sh, "
                      "nf_conntrack_ipv4\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\n[DEBUG kernelModules] Check passed\n")) << out;
}

TEST_F(ChecksTest, SelinuxModes) {
  // Only Enforcing counts as a failure; the trailing newline that getenforce prints is accepted.
  for (auto [mode, failed] : {std::pair{"Enforcing", 1}, {"Permissive", 0}, {"Disabled", 0}}) {
    FakeSpawn fake;
    fake.On("getenforce", FakeAnswer{.out = std::string(mode) + "\n"});
    SystemCheck sc;
    sc.Selinux();
    EXPECT_EQ(sc.ReturnCode, failed) << mode;
  }
}

TEST_F(ChecksTest, ServiceStates) {
  struct Case {
    std::string unit, active, sub, enabled;
    bool unreadable;
    std::vector<std::string> recorded;
    std::string fix;
  } cases[] = {
      {"docker", "active", "running", "enabled", false, {}, ""},
      {"docker",
       "active",
       "running",
       "disabled",
       false,
       {"docker: Docker is disabled in the system"},
       "systemctl enable docker"},
      {"docker",
       "inactive",
       "dead",
       "enabled",
       false,
       {"docker: Failed to get status of the docker"},
       "systemctl restart docker"},
      {"docker", "", "", "", true, {"docker: Failed to get status of the docker"}, "systemctl restart docker"},
      {"firewalld", "active", "running", "enabled", false, {}, ""},
      {"firewalld",
       "active",
       "exited",
       "enabled",
       false,
       {"firewalld: Firewalld seems in failed state"},
       "systemctl restart firewalld"},
      {"firewalld", "failed", "failed", "enabled", false, {}, ""},
      {"firewalld", "", "", "", true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit + " " + c.active + "/" + c.sub + "/" + c.enabled);
    FakeSpawn fake;
    if (c.unreadable) {
      // Every systemctl call exits 1 with no output, so no unit can be read.
      fake.On("systemctl", FakeAnswer{.exit_status = 1});
    } else {
      Unit(fake, c.unit, c.active, c.sub, c.enabled);
    }
    SystemCheck sc;
    if (c.unit == "docker") {
      sc.Dockerd(false);
    } else {
      sc.Firewalld(false);
    }
    EXPECT_EQ(Reasons(sc), c.recorded);
    if (!c.recorded.empty()) {
      EXPECT_EQ(sc.TerminalCmdErrors[0].Cmds, std::vector<std::string>{c.fix});
    }
  }
}

TEST_F(ChecksTest, KeepalivedRuleWithAssumeStopsAtTheFirstFailingRule) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "active", "running", "enabled");
  // The iptables listing has the direct chains but no rule, so both VRRP accept rules are missing
  // and, under assume, are added in turn.
  fake.On("iptables -L", FakeAnswer{.out = "Chain OUTPUT_direct (1 references)\ntarget prot opt source destination"});
  fake.On("firewall-cmd --direct --add-rule ipv4 filter OUTPUT",
          FakeAnswer{.err = "Error: INVALID_RULE", .exit_status = 1});
  SystemCheck sc;
  // The INPUT add succeeds and the OUTPUT add fails. That first failure is returned without being
  // recorded, so ReturnCode stays 0.
  Status st = sc.KeepalivedRule("127.0.0.1", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1");
  EXPECT_EQ(sc.ReturnCode, 0);
  EXPECT_EQ(Matching(fake, "firewall-cmd"),
            (std::vector<std::string>{
                "firewall-cmd --direct --add-rule ipv4 filter INPUT 0 --in-interface lo --destination 224.0.0.18 "
                "--protocol vrrp -j ACCEPT",
                "firewall-cmd --direct --add-rule ipv4 filter OUTPUT 0 --out-interface lo --destination 224.0.0.18 "
                "--protocol vrrp -j ACCEPT"}));
  // The log line carries the error, then stdout and stderr in brackets.
  EXPECT_NE(log_.text().find("exit status 1 [] [Error: INVALID_RULE]"), std::string::npos) << log_.text();
}

TEST_F(ChecksTest, KeepalivedRuleRecognisesTheRuleByNameOrAddress) {
  for (const char* dest : {"vrrp.mcast.net", "224.0.0.18"}) {
    FakeSpawn fake;
    Unit(fake, "firewalld", "active", "running", "enabled");
    fake.On("iptables -L INPUT_direct",
            FakeAnswer{.out = std::string("Chain INPUT_direct (1 references)\nACCEPT vrrp -- anywhere ") + dest});
    SystemCheck sc;
    EXPECT_TRUE(sc.KeepalivedRule("198.51.100.7", false)) << dest;
    EXPECT_TRUE(Matching(fake, "firewall-cmd").empty());
  }
}

TEST_F(ChecksTest, KeepalivedRuleForAnAddressNoInterfaceHolds) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "active", "running", "enabled");
  SystemCheck sc;
  // The address is looked up among the host's interfaces. When none holds it, the check logs and
  // returns that error before running any firewall-cmd.
  Status st = sc.KeepalivedRule("198.51.100.7", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Interfaces is not found for address 198.51.100.7");
  EXPECT_NE(log_.text().find("Interfaces is not found for address 198.51.100.7"), std::string::npos);
  EXPECT_TRUE(Matching(fake, "firewall-cmd").empty());
}

TEST_F(ChecksTest, RunCheckReadsAPortThatIsNotANumberAsNone) {
  FakeSpawn fake;
  Unit(fake, "firewalld", "active", "running", "enabled");
  Unit(fake, "docker", "active", "running", "enabled");
  fake.On("firewall-cmd --query", FakeAnswer{.out = "yes"});
  fake.On("getenforce", FakeAnswer{.out = "Permissive"});
  // "abc" is not a number, so no API port is queried. For ha-master, only the three base ports are
  // queried here, and the success line is printed.
  EXPECT_EQ(RunCheck("ha-master", "abc", SystemFeature{}, false, false), 0);
  EXPECT_EQ(Matching(fake, "firewall-cmd --query-port"),
            (std::vector<std::string>{"firewall-cmd --query-port=10255/tcp", "firewall-cmd --query-port=10250/tcp",
                                      "firewall-cmd --query-port=8472/udp"}));
  EXPECT_EQ(console_.out(), "[INFO] Successfully validated system settings for Node Type: ha-master\n");
}

// el7's yum does not install keepalived with corvane (nothing installs a weak dependency there), so a
// node that is to hold the virtual IP address is checked for the package, with the command that adds it.
TEST_F(ChecksTest, KeepalivedNodesNeedTheKeepalivedPackage) {
  // The finding is expected only when keepalived is wanted and rpm does not report it installed.
  const std::string finding =
      "\n[ERROR keepalived] keepalived is not installed; it is required to hold the virtual IP address. To Fix "
      "Run:\nyum install -y keepalived\n";
  struct Case {
    std::string name;
    bool keepalived;
    FakeAnswer rpm;
    bool reported;
  } cases[] = {
      {"installed", true, {.out = "keepalived-1.3.5-19.el7.x86_64\n"}, false},
      {"missing", true, {.out = "package keepalived is not installed\n", .exit_status = 1}, true},
      {"rpm cannot run", true, {.not_found = true}, true},
      {"no virtual IP address", false, {.out = "package keepalived is not installed\n", .exit_status = 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpawn fake;
    Unit(fake, "firewalld", "inactive", "dead", "disabled");
    Unit(fake, "docker", "active", "running", "enabled");
    fake.On("getenforce", FakeAnswer{.out = "Permissive"});
    fake.On("rpm -q keepalived", c.rpm);
    // The console capture lasts across the loop, so only output after this point belongs to this
    // case.
    const size_t before = console_.out().size();
    const int failed =
        RunCheck("ha-master", "6443", SystemFeature{.Keepalived = c.keepalived, .KeepalivedVIP = "127.0.0.1"}, false,
                 false);
    const std::string out = console_.out().substr(before);
    // The single keepalived finding makes RunCheck return 1; without it, every other check passes
    // and RunCheck returns 0.
    EXPECT_EQ(failed, c.reported ? 1 : 0) << out;
    EXPECT_EQ(out.find(finding) != std::string::npos, c.reported) << out;
    EXPECT_EQ(Matching(fake, "rpm").size(), c.keepalived ? 1u : 0u);
    if (c.reported) {
      EXPECT_NE(out.find("[ERROR] Failed to validate system settings for Node Type: ha-master, assume: false\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(ChecksTest, FixEnvExtraSetsNonLocalBindingOnlyForKeepalived) {
  for (bool keepalived : {false, true}) {
    FakeSpawn fake;
    // Only the nonlocal-bind sysctl fails. /sbin/sysctl -p does not start with "sysctl -w", so it
    // gets the default answer.
    fake.On("sysctl -w", FakeAnswer{.exit_status = 255});
    SystemCheck sc;
    sc.FixEnvExtra(SystemFeature{.Keepalived = keepalived});
    std::vector<std::string> want = {"/sbin/iptables -P FORWARD ACCEPT", "/sbin/sysctl -p /etc/sysctl.d/k8s.conf"};
    if (keepalived) want.push_back("sysctl -w net.ipv4.ip_nonlocal_bind=1");
    EXPECT_EQ(fake.commands_ran(), want);
    // The two base commands always run. The nonlocal-bind sysctl runs only for keepalived, and its
    // failure is recorded.
    EXPECT_EQ(sc.ReturnCode, keepalived ? 1 : 0);
  }
}

TEST_F(ChecksTest, RemotePackageCheck) {
  std::vector<std::string> asked;
  // Builds a seam that records each node and command, then either lists the installed package or
  // fails as a missing package does. While it lives, remote commands go through it instead of the
  // local process seam.
  auto remote = [&](bool ok) {
    return exec::ScopedRemoteSeam({.exec = [&asked, ok](const exec::SshConfig&, std::string_view node,
                                                        std::string_view command) {
      asked.push_back(std::string(node) + " " + std::string(command));
      if (ok) return exec::RemoteOutput{.Stdout = "Installed Packages\ncorvane.x86_64 0.1.0-1.el7 @local\n"};
      return exec::RemoteOutput{.Stderr = "Error: No matching Packages to list\n",
                                .error = Error("Process exited with status 1")};
    }});
  };
  const exec::SshConfig config;
  {
    FakeSpawn fake;
    auto seam = remote(true);
    SystemCheck sc;
    // Success is read from the remote answer and records nothing; no local command runs.
    EXPECT_TRUE(sc.RemoteCorvaneVersion(config, "198.18.0.3:22"));
    EXPECT_EQ(sc.ReturnCode, 0);
    EXPECT_TRUE(fake.commands_ran().empty());
    EXPECT_EQ(asked, std::vector<std::string>{"198.18.0.3:22 yum list installed corvane"});
  }
  {
    // A failed remote query counts twice: the failure and the fix-up with the local version.
    FakeSpawn fake;
    // The suggested install command uses the local package name without its architecture suffix.
    fake.On("rpm -q corvane", FakeAnswer{.out = "corvane-0.1.0-1.2.el7.x86_64\n"});
    auto seam = remote(false);
    SystemCheck sc;
    EXPECT_TRUE(sc.RemoteCorvaneVersion(config, "198.18.0.3:22"));
    EXPECT_EQ(Reasons(sc), (std::vector<std::string>{
                               "corvaneVersion: failed to run remote cmd: 'yum list installed corvane'  Error: No "
                               "matching Packages to list\n Process exited with status 1",
                               "corvaneVersion: Invalid system configurations"}));
    EXPECT_EQ(sc.TerminalCmdErrors[1].Cmds, std::vector<std::string>{"yum install corvane-0.1.0-1.2.el7"});
  }
  {
    // Without a local version there is nothing to suggest: the error goes back to the command.
    FakeSpawn fake;
    fake.On("rpm -q corvane", FakeAnswer{.out = "package corvane is not installed", .exit_status = 1});
    auto seam = remote(false);
    SystemCheck sc;
    // Here the local lookup also fails. Its error is returned, ReturnCode rises once, and the
    // message goes straight to the console.
    Status st = sc.RemoteCorvaneVersion(config, "198.18.0.3:22");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exit status 1");
    EXPECT_EQ(sc.ReturnCode, 1);
    EXPECT_EQ(console_.out(),
              "Failed to get the version of  corvane [package corvane is not installed] [] exit status 1\n");
  }
}

TEST_F(ChecksTest, KernelVersionForCoreDns) {
  const std::string too_old =
      "\n[ERROR kernelVersion] minimum kernel version required for CoreDNS is 4.14.35 (TVLK5)\n";
  struct Case {
    std::string release;
    std::string error;  // "" for none
  } cases[] = {
      {"4.14.35-1902.el7uek.x86_64", ""},
      {"4.14.36", ""},
      {"4.15", ""},
      {"5.4.17-2011.6.2.el7uek.x86_64", ""},
      {"4.14.35.7-1", ""},
      {"3.10.0-1160.el7.x86_64", too_old},
      {"4.1.12-124.48.6.el7uek.x86_64", too_old},
      {"4.14.34-1", too_old},
      {"4.14", too_old},
      {"4.x.1", "\n[ERROR kernelVersion] failed to parse kernel version: x, parsing \"x\": invalid syntax\n"},
      {"4.14.35rc1",
       "\n[ERROR kernelVersion] failed to parse kernel version: 35rc1, parsing \"35rc1\": invalid syntax\n"},
      {"4",
       "\n[ERROR kernelVersion] failed to parse kernel version: 4, expected at least a major and a minor number\n"},
      {"", "\n[ERROR kernelVersion] failed to parse kernel version: , expected at least a major and a minor number\n"},
      {"-generic",
       "\n[ERROR kernelVersion] failed to parse kernel version: , expected at least a major and a minor number\n"},
  };
  for (const Case& c : cases) {
    // A release that is too old or cannot be parsed returns the finding text as the error, blank
    // line first.
    Status st = CheckKernelVersion(c.release);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.release;
  }
  // The same finding also goes to the log, without the leading blank line.
  EXPECT_NE(log_.text().find("[ERROR kernelVersion] minimum kernel version required for CoreDNS is 4.14.35 (TVLK5)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::checks
