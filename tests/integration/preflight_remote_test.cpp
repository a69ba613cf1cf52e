// The cluster pre-flight against other masters reached over SSH: real sshd test hosts where the built
// binary is /usr/bin/corvane and the host tools are stand-ins, each node pulling the release's kube-proxy
// image through a real Docker engine from a real registry. This node's rpm goes through the process seam.
#include "checks/preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/node_layers.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane {
namespace {

using testing::DockerEngine;
using testing::FakeAnswer;
using testing::FakeSpawn;
using testing::HostTools;
using testing::Registry;
using testing::RunResult;
using testing::Sandbox;
using testing::TestHosts;

constexpr const char* kPackage = "corvane-1.0.4-2.0.1.el7.x86_64";
constexpr const char* kRelease = "v1.13.5";

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(PreflightRemoteTest, HealthyNodePassesFailingNodeStopsAndAMissingImageNamesTheNode) {
  olog::SetColor(false);
  DockerEngine engine;
  ASSERT_TRUE(engine.ok()) << "dockerd did not start:\n" << engine.StartupLog();
  Registry registry;
  ASSERT_TRUE(registry.ok()) << registry.StartupLog();
  const std::string location = registry.address() + "/k8s";
  // The registry holds the release's kube-proxy and the pause image every credential set-up pulls first;
  // the engine holds neither afterwards, so a node's pull has to fetch them.
  for (const std::string& ref : {location + "/pause:3.1", location + "/kube-proxy:" + kRelease}) {
    std::string why;
    ASSERT_TRUE(engine.ImportImage(ref, &why)) << why;
    auto pushed = engine.Docker({"push", ref});
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    ASSERT_EQ(engine.Docker({"rmi", ref}).status, 0);
  }

  Sandbox healthy_box, failing_box;
  HostTools healthy(healthy_box), failing(failing_box);
  for (const HostTools* t : {&healthy, &failing}) {
    t->Healthy();
    t->SetPackage("corvane", kPackage);
  }
  // Only the API server port is closed on the second node.
  failing.SetOpenPorts({"10255/tcp", "10250/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp"});

  TestHosts hosts(2);
  // Each node's default Docker endpoint is the test engine.
  ASSERT_EQ(testing::LayNode(hosts, 0, healthy_box, {.docker_socket = engine.socket()}), "");
  ASSERT_EQ(testing::LayNode(hosts, 1, failing_box, {.docker_socket = engine.socket()}), "");
  exec::SshConfig ssh;
  {
    olog::ScopedConsoleCapture quiet;
    auto created = exec::CreateSSH(hosts.client_key(), "root");
    ASSERT_TRUE(created) << created.error().text();
    ssh = *created;
  }

  // Three masters behind a load balancer, run from a machine that is none of the two nodes checked.
  config::ClusterConfig cfg{.Nodes = {hosts.address(0), hosts.address(1)}, .MyIp = "198.18.0.1",
                            .Image = location, .ImageVersion = kRelease, .LoadBalancer = "198.18.0.200:6443",
                            .ApiBindPort = "6443", .CoreDNS = true, .KproxyMode = "iptables"};
  FakeSpawn local;
  local.On("rpm -q corvane", FakeAnswer{.out = kPackage});
  olog::ScopedLogCapture log;
  {
    olog::ScopedConsoleCapture console;
    auto s = checks::RunSanityCheck(cfg, ssh, false, "/usr/local/share/kubeadm/corvane/");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Please fix the environment on node: " + hosts.address(1));
    const std::string& out = console.out();
    EXPECT_TRUE(Contains(out, "[INFO system] Successfully validated node " + hosts.address(0) + "\n")) << out;
    // The failing node's own findings reach this console as its verdict.
    EXPECT_TRUE(Contains(out, "[ERROR firewall] Detected closed ports. To Fix Run:\n"
                              "firewall-cmd --add-port=6443/tcp \n"))
        << out;
    EXPECT_TRUE(Contains(out, "[ERROR system] Node Validation failed. Please fix the environment on " +
                                  hosts.address(1) + "\n"))
        << out;
  }
  // Each node ran its own checks, and the image came from the registry through the engine.
  EXPECT_TRUE(Contains(::testing::PrintToString(healthy.Calls()), "firewall-cmd --query-port=6443/tcp"));
  EXPECT_TRUE(Contains(::testing::PrintToString(failing.Calls()), "firewall-cmd --query-port=6443/tcp"));
  EXPECT_EQ(engine.Docker({"image", "inspect", location + "/kube-proxy:" + kRelease}).status, 0);

  // A release the registry does not have: the healthy node fails its pull with the two-line message.
  cfg.Nodes = {hosts.address(0)};
  cfg.ImageVersion = "v1.13.99";
  olog::ScopedConsoleCapture console;
  auto s = checks::RunSanityCheck(cfg, ssh, false, "/usr/local/share/kubeadm/corvane/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Pulling kube-proxy:v1.13.99 image failed\nPlease check if image exists or `docker login " +
                                  location + "` required on node " + hosts.address(0) + "\n");
  EXPECT_TRUE(Contains(console.out(), "[INFO] Successfully validated system settings for Node Type: ha-master\n"))
      << console.out();
  EXPECT_EQ(local.commands_ran(), (std::vector<std::string>{"rpm -q corvane", "rpm -q corvane"}));
}

}  // namespace
}  // namespace corvane
