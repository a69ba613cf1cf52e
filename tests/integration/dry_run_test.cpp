// The dry-run command end to end: the real binary in a sandbox whose host tools are stand-ins.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"

namespace corvane {
namespace {

using testing::HostTools;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;

// Expected preamble that opens every run's output; it is always first, and nothing is colored
// because no TERM is set.
const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";
// Closing line that follows the failure verdict in every run that reports a finding.
const std::string kFixWarning = "\n[WARNING] Please fix your environment as suggested above\n";

// Returns the recorded calls that begin with prefix, in call order and with duplicates kept. An
// absolute path such as "/sbin/sysctl -p …" does not match the prefix "sysctl".
std::vector<std::string> CallsStartingWith(const HostTools& tools, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& c : tools.Calls()) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

// Builds the expected port queries, one per entry, in the given order. Duplicate ports give
// duplicate queries, so {"8472/udp", "8472/udp"} expects two identical calls.
std::vector<std::string> Queries(const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  for (const std::string& p : ports) out.push_back("firewall-cmd --query-port=" + p);
  return out;
}

const std::vector<std::string> kWorkerPorts = {"10255/tcp", "10250/tcp", "8472/udp"};
// The list holds 8472/udp twice, and the tests expect the check to query and add it twice in this
// order.
const std::vector<std::string> kMasterPorts = {"6443/tcp",      "10255/tcp", "10250/tcp", "8472/udp",
                                               "2379-2380/tcp", "10251/tcp", "10252/tcp", "8472/udp"};

TEST(DryRunTest, HealthyNodePassesAndChecksThePortsOfItsType) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ports;
    // Each case opens this port in place of the API port. The 7443 case opens 7443/tcp, so every
    // port its check queries is open.
    std::string extra_open = "6443/tcp";
  };
  std::vector<std::string> master_7443 = kMasterPorts;
  // Only the API port moves with --port; the rest of the master list is unchanged.
  master_7443[0] = "7443/tcp";
  const Case cases[] = {
      {{"dry-run", "master"}, kMasterPorts},  // a master is checked as an HA master
      {{"dry-run", "ha-master"}, kMasterPorts},
      {{"dry-run", "ha-master", "--port=abc"}, kMasterPorts},
      {{"dry-run", "ha-master", "--port= 7443 "}, master_7443, "7443/tcp"},
      {{"dry-run", "worker"}, kWorkerPorts},
      {{"dry-run", "client", "--port=7443"}, kWorkerPorts},
  };
  for (const Case& c : cases) {
    // Labels failures with the node type and any third argument, e.g. "ha-master --port=abc".
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    Sandbox box;
    HostTools tools(box);
    tools.Healthy();
    // Together with extra_open, this set covers every port in both lists. A healthy node therefore
    // passes whichever list is queried.
    tools.SetOpenPorts({c.extra_open, "10255/tcp", "10250/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp"});
    RunResult r = box.Run(c.args);
    EXPECT_EQ(r.status, 0);
    // The verdict names the node type as typed, so "master" is reported as "master" although it is
    // checked as an HA master.
    EXPECT_EQ(r.out, kWarning + "[INFO] Successfully validated system settings for Node Type: " + c.args[1] + "\n\n");
    // Vector equality also fixes the query order. A case that queried 6443/tcp for a worker, or
    // skipped a master port, fails here.
    EXPECT_EQ(CallsStartingWith(tools, "firewall-cmd --query-port="), Queries(c.ports));
    // Masquerading is queried exactly once per run, on every node type.
    EXPECT_EQ(CallsStartingWith(tools, "firewall-cmd --query-masquerade").size(), 1u);
    // The environment fixes run on every node; nothing is added to the firewall.
    EXPECT_EQ(CallsStartingWith(tools, "/sbin/"),
              (std::vector<std::string>{"/sbin/iptables -P FORWARD ACCEPT", "/sbin/sysctl -p /etc/sysctl.d/k8s.conf"}));
    // Because all ports are open and masquerading is on, no --add call is made.
    EXPECT_TRUE(CallsStartingWith(tools, "firewall-cmd --add").empty());
    // None of these arguments asks for IPVS, so no module listing is run.
    EXPECT_TRUE(CallsStartingWith(tools, "lsmod").empty());
  }
}

TEST(DryRunTest, InactiveFirewalldSkipsThePortChecksWithAnUncountedYellowWarning) {
  Sandbox box;
  HostTools tools(box);
  tools.Healthy();
  tools.SetUnit("firewalld", "inactive", "dead", "disabled");
  tools.SetOpenPorts({});
  tools.SetMasquerade(false);
  RunResult r =
      box.Run({"dry-run", "ha-master", "--keepalived=127.0.0.1"}, RunOptions{.env = {{"TERM", "xterm-256color"}}});
  EXPECT_EQ(r.status, 0);
  // The skipped firewall check is only a warning, so the verdict is still success and status is 0.
  EXPECT_EQ(r.out,
            "\x1b[33m\n[WARNING] corvane is being deprecated and will be replaced in a future release\x1b[0m\n"
            "\x1b[33m\n[WARNING firewall] Skipping Firewall check because firewalld is not active\x1b[0m\n"
            "[INFO] Successfully validated system settings for Node Type: ha-master\n\n");
  // With firewalld inactive, the port, masquerade and VRRP-rule checks are all skipped: no
  // firewall tool runs and no chain is listed.
  for (const char* never : {"firewall-cmd", "firewall-offline-cmd", "iptables -L"}) {
    EXPECT_TRUE(CallsStartingWith(tools, never).empty()) << never;
  }
  // --keepalived still sets non-local binding when the firewall is off.
  EXPECT_EQ(tools.State("sysctl"), "net.ipv4.ip_nonlocal_bind=1\n");
}

// Closed ports, masquerading off, a missing IPVS module, no VRRP rule, SELinux enforcing, docker disabled.
void BreakNode(const HostTools& tools) {
  tools.Healthy();
  // This open set lacks 10250/tcp, which the broken-node run reports as closed along with 53/udp.
  tools.SetOpenPorts({"6443/tcp", "10255/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp", "443/tcp",
                      "53/tcp", "8080/tcp", "6379/tcp"});
  tools.SetMasquerade(false);
  // The loaded modules lack nf_conntrack_ipv4, giving the module finding.
  tools.SetModules({"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh"});
  tools.SetSelinux("Enforcing");
  // Docker is running but not enabled at boot, which yields the "disabled" finding rather than a
  // status failure.
  tools.SetUnit("docker", "active", "running", "disabled");
}

// Runtime and permanent forms of the VRRP accept rule for both directions, in the order they are
// expected. The report prefixes each with "firewall-cmd ". After --assume the direct-rule state
// holds them as written.
const std::vector<std::string> kVrrpRules = {
    "--direct --add-rule ipv4 filter INPUT 0 --in-interface lo --destination 224.0.0.18 --protocol vrrp -j ACCEPT",
    "--direct --add-rule ipv4 filter OUTPUT 0 --out-interface lo --destination 224.0.0.18 --protocol vrrp -j ACCEPT",
    "--permanent --direct --add-rule ipv4 filter INPUT 0 --in-interface lo --destination 224.0.0.18 --protocol vrrp "
    "-j ACCEPT",
    "--permanent --direct --add-rule ipv4 filter OUTPUT 0 --out-interface lo --destination 224.0.0.18 --protocol "
    "vrrp -j ACCEPT",
};

// One line of a direct chain's listing that counts as the VRRP rule being present.
const std::string kVrrpListing = "ACCEPT     vrrp --  anywhere             vrrp.mcast.net\n";

const std::string kModuleFinding =
    "\n[ERROR kernelModules] Module nf_conntrack_ipv4 is not loaded. To Fix Run:\nmodprobe nf_conntrack_ipv4\n";
const std::string kSelinuxFinding =
    "\n[ERROR selinux] Permissive mode is required to allow containers to access the host file system, which is "
    "required by pod networks. To Fix Run:\nsetenforce 0\n";
const std::string kDockerFinding =
    "\n[ERROR docker] Docker is disabled in the system. To Fix Run:\nsystemctl enable docker\n";

TEST(DryRunTest, BrokenNodeReportsEveryFindingInOrderWithItsFixes) {
  Sandbox box;
  HostTools tools(box);
  BreakNode(tools);
  // The "ipvs" argument turns on the kernel module check; --keepalived turns on the VRRP rule
  // check.
  RunResult r = box.Run({"dry-run", "ha-master", "ipvs", "--keepalived=127.0.0.1"});
  // Findings do not change the exit status: it stays 0 after a failed validation.
  EXPECT_EQ(r.status, 0);
  std::string vrrp_fixes;
  for (const std::string& rule : kVrrpRules) vrrp_fixes += "firewall-cmd " + rule + "\n";
  // Findings come in fixed order: ports, masquerading, modules, VRRP rule, SELinux, docker. Each
  // port fix gives a runtime and a permanent command, while masquerading gets only the permanent
  // one. Each firewall and iptables finding is followed by its own "Failed to check" line.
  EXPECT_EQ(r.out, kWarning +
                       "\n[ERROR firewall] Detected closed ports. To Fix Run:\n"
                       "firewall-cmd --add-port=10250/tcp \nfirewall-cmd --add-port=10250/tcp --permanent\n"
                       "firewall-cmd --add-port=53/udp \nfirewall-cmd --add-port=53/udp --permanent\n"
                       "\n[ERROR firewall] Masquerading is required for flannel to run properly. To Fix Run:\n"
                       "firewall-cmd --add-masquerade --permanent\n"
                       "\n[ERROR firewall] Failed to check masquerade: Masquerading is required for flannel to run "
                       "properly\n" +
                       kModuleFinding +
                       "\n[ERROR iptables] keepalived requires the following iptables rule to be set. To Fix Run:\n" +
                       vrrp_fixes +
                       "\n[ERROR iptables] Failed to check keepalived iptables rule: Missing iptables rule for "
                       "keepalived\n" +
                       kSelinuxFinding + kDockerFinding +
                       "[ERROR] Failed to validate system settings for Node Type: ha-master, assume: false\n" +
                       kFixWarning);
  // Nothing was changed on the host.
  EXPECT_TRUE(CallsStartingWith(tools, "firewall-cmd --add").empty());
  // Without --assume the VRRP rules are only printed, never added.
  EXPECT_TRUE(CallsStartingWith(tools, "firewall-cmd --direct").empty());
  // Both chains are listed, OUTPUT_direct first, because neither holds the rule.
  EXPECT_EQ(CallsStartingWith(tools, "iptables -L"),
            (std::vector<std::string>{"iptables -L OUTPUT_direct", "iptables -L INPUT_direct"}));
  // Every finding is in the log as well.
  const std::string log = box.ReadFile("/var/log/corvane");
  for (const char* text :
       {"[ERROR firewall] Detected closed ports", "[ERROR docker] Docker is disabled in the system"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
}

TEST(DryRunTest, AssumeRepairsPortsMasqueradingAndTheVrrpRule) {
  Sandbox box;
  HostTools tools(box);
  BreakNode(tools);
  // " YES", with a leading space and in capitals, still counts as yes, as the "assume: true"
  // verdict shows.
  RunResult r = box.Run({"dry-run", "ha-master", "ipvs", "--keepalived=127.0.0.1", "--assume= YES"});
  EXPECT_EQ(r.status, 0);
  // The repaired findings drop out of the output. The module, SELinux and docker findings have no
  // automatic repair and remain, so the verdict is still failure.
  EXPECT_EQ(r.out, kWarning + kModuleFinding + kSelinuxFinding + kDockerFinding +
                       "[ERROR] Failed to validate system settings for Node Type: ha-master, assume: true\n" +
                       kFixWarning);
  // Per port, the permanent add comes before the runtime one; masquerading is added only
  // permanently.
  EXPECT_EQ(CallsStartingWith(tools, "firewall-cmd --add"),
            (std::vector<std::string>{"firewall-cmd --add-port=10250/tcp --permanent",
                                      "firewall-cmd --add-port=10250/tcp", "firewall-cmd --add-port=53/udp --permanent",
                                      "firewall-cmd --add-port=53/udp", "firewall-cmd --add-masquerade --permanent"}));
  // Permanent ports accumulate in the order they were added.
  EXPECT_EQ(tools.State("fw/ports.permanent"), "10250/tcp\n53/udp\n");
  EXPECT_TRUE(tools.HasState("fw/masquerade.permanent"));
  std::string rules;
  for (const std::string& rule : kVrrpRules) rules += rule + "\n";
  // All four VRRP rules end up in the direct-rule state, runtime and permanent forms alike.
  EXPECT_EQ(tools.State("fw/direct"), rules);
}

TEST(DryRunTest, AssumeWithEverythingRepairableGivesTheSuccessVerdict) {
  Sandbox box;
  HostTools tools(box);
  tools.Healthy();
  // Only the API port is open, so every other master port, including 8472/udp twice, must be
  // added.
  tools.SetOpenPorts({"6443/tcp"});
  tools.SetMasquerade(false);
  // "y" is accepted as yes. A plain master with --keepalived gets the VRRP rule check too.
  RunResult r = box.Run({"dry-run", "master", "--keepalived=127.0.0.1", "--assume=y"});
  EXPECT_EQ(r.status, 0);
  // Once everything that failed is repaired, the run ends in the success verdict rather than a
  // failure.
  EXPECT_EQ(r.out, kWarning + "[INFO] Successfully validated system settings for Node Type: master\n\n");
  EXPECT_EQ(tools.State("fw/ports.permanent"),
            "10255/tcp\n10250/tcp\n8472/udp\n2379-2380/tcp\n10251/tcp\n10252/tcp\n8472/udp\n");
  // Two runtime and two permanent direct rules: INPUT and OUTPUT each.
  EXPECT_EQ(CallsStartingWith(tools, "firewall-cmd --direct").size(), 2u);
  EXPECT_EQ(CallsStartingWith(tools, "firewall-cmd --permanent --direct").size(), 2u);
}

TEST(DryRunTest, VrrpRuleListedInEitherChainIsAccepted) {
  for (const char* chain : {"OUTPUT_direct", "INPUT_direct"}) {
    SCOPED_TRACE(chain);
    Sandbox box;
    HostTools tools(box);
    tools.Healthy();
    // The rule listed in just one of the two chains is enough; the other chain stays empty.
    tools.SetChain(chain, kVrrpListing);
    RunResult r = box.Run({"dry-run", "ha-master", "--keepalived=127.0.0.1"});
    EXPECT_EQ(r.out, kWarning + "[INFO] Successfully validated system settings for Node Type: ha-master\n\n");
    // A rule found in either chain leads to no rule being added in any form.
    EXPECT_TRUE(CallsStartingWith(tools, "firewall-cmd --direct").empty());
    EXPECT_TRUE(CallsStartingWith(tools, "firewall-cmd --permanent").empty());
  }
}

// A node that is to hold the virtual IP address needs the keepalived package, which the check names with
// the command that installs it; it installs nothing itself, also with --assume=yes.
TEST(DryRunTest, KeepalivedNodeWithoutItsPackageIsToldHowToInstallIt) {
  for (bool assume : {false, true}) {
    SCOPED_TRACE(assume);
    Sandbox box;
    HostTools tools(box);
    tools.Healthy();
    tools.RemovePackage("keepalived");
    // The VRRP rule is in place, so the missing package is the only finding.
    tools.SetChain("INPUT_direct", kVrrpListing);
    RunResult r =
        box.Run({"dry-run", "ha-master", "--keepalived=127.0.0.1", assume ? "--assume=yes" : "--assume=no"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kWarning +
                         "\n[ERROR keepalived] keepalived is not installed; it is required to hold the virtual IP "
                         "address. To Fix Run:\nyum install -y keepalived\n"
                         "[ERROR] Failed to validate system settings for Node Type: ha-master, assume: " +
                         (assume ? "true" : "false") + "\n" + kFixWarning);
    // No install command runs, even when the answer is yes.
    EXPECT_TRUE(CallsStartingWith(tools, "yum").empty());
    EXPECT_FALSE(tools.HasState("rpm/keepalived"));
  }
}

TEST(DryRunTest, FailedEnvironmentFixesAreCountedAndTheRunCompletes) {
  Sandbox box;
  HostTools tools(box);
  tools.Healthy();
  box.Remove("/etc/sysctl.d/k8s.conf");
  tools.FailOn("iptables", "-P FORWARD");
  tools.FailOn("sysctl", "ip_nonlocal_bind");
  // Docker is enabled but inactive, which gives the status finding with a restart fix.
  tools.SetUnit("docker", "inactive", "dead", "enabled");
  tools.SetChain("INPUT_direct", kVrrpListing);
  // A worker with --keepalived still gets the non-local-bind sysctl.
  RunResult r = box.Run({"dry-run", "worker", "--keepalived=127.0.0.1"});
  EXPECT_EQ(r.status, 0);
  // Each failed environment fix is reported as a system error with the full command and its exit
  // status. The run continues through all three failures to the verdict, and the status stays 0.
  EXPECT_EQ(r.out, kWarning +
                       "\n[ERROR docker] Failed to get status of the docker. To Fix Run:\nsystemctl restart docker\n"
                       "\n[ERROR system] failed to run '/sbin/iptables -P FORWARD ACCEPT'. exit status 1\n"
                       "\n[ERROR system] failed to run '/sbin/sysctl -p /etc/sysctl.d/k8s.conf'. exit status 255\n"
                       "\n[ERROR system] failed to run '/sbin/sysctl -w net.ipv4.ip_nonlocal_bind=1'. exit status 1\n"
                       "[ERROR] Failed to validate system settings for Node Type: worker, assume: false\n" +
                       kFixWarning);
  // The prefix "sysctl" skips the "/sbin/sysctl -p" call, so only the -w call is left, and it was
  // run exactly once.
  EXPECT_EQ(CallsStartingWith(tools, "sysctl"), (std::vector<std::string>{"sysctl -w net.ipv4.ip_nonlocal_bind=1"}));
}

}  // namespace
}  // namespace corvane
