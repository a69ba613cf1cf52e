// The dry-run command as another master's pre-flight runs it: over SSH, on a test host where the built
// binary is /usr/bin/corvane and the node's host tools are stand-ins, judged by the text of its output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/hosts/node_layers.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::HostTools;
using testing::RunResult;
using testing::Sandbox;
using testing::TestHosts;

// What the pre-flight sends to a node whose API server listens on 6443, without debug, terminal,
// assume, IPVS or keepalived.
constexpr const char* kPreflightDryRun = "DEBUG= TERM= /usr/bin/corvane dry-run ha-master --port=6443 --assume=no";
// The pre-flight counts a node as ready when the output contains either text.
constexpr const char* kSuccessText = "Successfully validated system settings";
constexpr const char* kStatusZeroText = "status 0";

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

bool Called(const HostTools& tools, const std::string& call) {
  for (const std::string& c : tools.Calls()) {
    if (c == call) return true;
  }
  return false;
}

TEST(DryRunRemoteTest, VerdictTextReachesThePreflightOverSsh) {
  const bool real_binary_before = fs::exists("/usr/bin/corvane");
  // The sandboxes outlive the hosts, so their layers stay in place while the hosts' namespaces exist.
  Sandbox healthy_box, failing_box;
  HostTools healthy(healthy_box), failing(failing_box);
  healthy.Healthy();
  failing.Healthy();
  // Only the API server port is closed: the finding shows the --port value travelled with the command.
  failing.SetOpenPorts({"10255/tcp", "10250/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp"});

  TestHosts hosts(2);
  // The stand-in host tools sit in /usr/sbin, ahead of /usr/bin on the login PATH; /usr/bin/corvane is the
  // built binary.
  ASSERT_EQ(testing::LayNode(hosts, 0, healthy_box), "");
  ASSERT_EQ(testing::LayNode(hosts, 1, failing_box), "");
  exec::SshConfig config;
  {
    olog::ScopedConsoleCapture quiet;
    auto created = exec::CreateSSH(hosts.client_key(), "root");
    ASSERT_TRUE(created) << created.error().text();
    config = *created;
  }

  // A healthy node: the success line carries the text the pre-flight looks for.
  exec::RemoteOutput ok = exec::RemoteExecV2(config, hosts.ssh_address(0), kPreflightDryRun);
  ASSERT_TRUE(ok.ok()) << ok.error->text() << "\n" << ok.Stderr;
  EXPECT_TRUE(Contains(ok.Stdout, kSuccessText)) << ok.Stdout;
  EXPECT_TRUE(Contains(ok.Stdout, "[INFO] Successfully validated system settings for Node Type: ha-master\n"))
      << ok.Stdout;
  EXPECT_FALSE(Contains(ok.Stdout, "[ERROR")) << ok.Stdout;
  // The node's own stand-ins answered, on the port given.
  EXPECT_TRUE(Called(healthy, "firewall-cmd --query-port=6443/tcp")) << ::testing::PrintToString(healthy.Calls());

  // A failing node: the dry-run still ends with status 0, so only the missing text marks it as not ready.
  exec::RemoteOutput bad = exec::RemoteExecV2(config, hosts.ssh_address(1), kPreflightDryRun);
  ASSERT_TRUE(bad.ok()) << bad.error->text() << "\n" << bad.Stderr;
  EXPECT_FALSE(Contains(bad.Stdout, kSuccessText)) << bad.Stdout;
  EXPECT_FALSE(Contains(bad.Stdout, kStatusZeroText)) << bad.Stdout;
  EXPECT_TRUE(Contains(bad.Stdout, "\n[ERROR firewall] Detected closed ports. To Fix Run:\n"
                                   "firewall-cmd --add-port=6443/tcp \nfirewall-cmd --add-port=6443/tcp --permanent\n"))
      << bad.Stdout;
  EXPECT_TRUE(Contains(bad.Stdout, "[ERROR] Failed to validate system settings for Node Type: ha-master, assume: "
                                   "false\n"))
      << bad.Stdout;
  EXPECT_TRUE(Contains(bad.Stdout, "[WARNING] Please fix your environment as suggested above\n")) << bad.Stdout;
  EXPECT_TRUE(Called(failing, "firewall-cmd --query-port=6443/tcp"));
  // Without assume nothing was opened on the failing node.
  EXPECT_FALSE(failing.HasState("fw/ports.permanent"));

  EXPECT_EQ(fs::exists("/usr/bin/corvane"), real_binary_before);
}

}  // namespace
}  // namespace corvane
