// "corvane -k" on a master of a test network: the run directory holds the node's keepalived file and
// health-check script as the first master renders and sends them, the node's own interface carries the
// address, systemctl is a stand-in, and the installed configuration is checked by the real keepalived.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/cluster_config.hpp"
#include "config/render.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

using corvane::testing::Slurp;

namespace fs = std::filesystem;
using testing::HostTools;
using testing::NetworkLab;
using testing::RunResult;
using testing::Sandbox;

const std::string kSupport = std::string(CORVANE_SOURCE_DIR) + "/share/corvane/";
constexpr const char* kRunDir = "/usr/local/share/kubeadm/run/kubeadm/";
// The master's own address, on a second interface of the lab host, so the interface has to be found.
constexpr const char* kNodeAddress = "198.18.0.50";
constexpr const char* kNodeInterface = "ka1";

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> SystemctlCalls(const HostTools& tools) {
  std::vector<std::string> out;
  for (const std::string& c : tools.Calls()) {
    if (c.starts_with("systemctl ")) out.push_back(c);
  }
  return out;
}

TEST(KeepalivedCommandTest, InstallsTheConfigurationForTheNodesInterfaceAndRestartsTheService) {
  NetworkLab lab(1);
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", kNodeInterface, "type", "veth", "peer", "name", "ka1peer"},
           {"ip", "addr", "add", std::string(kNodeAddress) + "/24", "dev", kNodeInterface},
           {"ip", "link", "set", kNodeInterface, "up"}}) {
    ASSERT_EQ(testing::RunQuiet(lab.InHost(0, cmd)), 0);
  }

  // What the first master renders for a three-master cluster, this node being the second master.
  char tmpl[] = "/tmp/keepalived-render-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string rendered = std::string(tmpl) + "/";
  {
    olog::ScopedConsoleCapture quiet;
    olog::ScopedLogCapture log;
    config::ClusterConfig c{.Nodes = {"198.18.0.40", kNodeAddress, "198.18.0.60"}, .VipIp = "198.18.0.100",
                            .ApiBindPort = "6443"};
    ASSERT_TRUE(config::ReplaceHAConf(c, kSupport, rendered));
  }
  const std::string conf = Slurp(rendered + "keepalived-" + kNodeAddress);
  const std::string script = Slurp(rendered + "check_apiserver.sh");
  fs::remove_all(tmpl);
  ASSERT_NE(conf.find("INTERFACE"), std::string::npos);

  Sandbox box;
  HostTools tools(box);
  box.MakeDirectory("/etc/keepalived");
  box.MakeDirectory(kRunDir);
  const std::vector<std::string> command = lab.InHost(0, {CORVANE_BINARY, "-k"});

  // Nothing to install yet: the command fails and installs nothing.
  RunResult none = box.RunCommand(command);
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_NE(none.out.find(std::string("\n[ERROR] no keepalived file found in ") + kRunDir), std::string::npos)
      << none.out;
  EXPECT_FALSE(box.Exists("/etc/keepalived/keepalived.conf"));
  EXPECT_TRUE(SystemctlCalls(tools).empty());

  // Files arrive from the first master with mode 0644, the script too.
  box.WriteFile(std::string(kRunDir) + "ha.yaml", "clusters: []\n");
  box.WriteFile(std::string(kRunDir) + "keepalived-" + kNodeAddress, conf, 0644);
  box.WriteFile(std::string(kRunDir) + "check_apiserver.sh", script, 0644);

  RunResult r = box.RunCommand(command);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Configuring keepalived for HA ...\n"), std::string::npos) << r.out;

  const std::string installed = box.ReadFile("/etc/keepalived/keepalived.conf");
  EXPECT_EQ(installed, utils::ReplaceAll(conf, "INTERFACE", kNodeInterface));
  EXPECT_NE(installed.find(std::string("interface ") + kNodeInterface + "\n"), std::string::npos) << installed;
  EXPECT_EQ(Mode(box.HostPath("/etc/keepalived/keepalived.conf")), 0644u);
  EXPECT_EQ(box.ReadFile("/etc/keepalived/check_apiserver.sh"), script);
  EXPECT_EQ(Mode(box.HostPath("/etc/keepalived/check_apiserver.sh")), 0755u);
  EXPECT_EQ(SystemctlCalls(tools),
            (std::vector<std::string>{"systemctl restart keepalived", "systemctl enable keepalived"}));

  // keepalived itself accepts the installed configuration on this node.
  RunResult check = box.RunCommand(lab.InHost(0, {"keepalived", "-t", "-f", "/etc/keepalived/keepalived.conf"}));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The run directory's file still needs the node's step: keepalived refuses it as it arrived.
  RunResult raw = box.RunCommand(lab.InHost(0, {"keepalived", "-t", "-f", std::string(kRunDir) + "keepalived-" + kNodeAddress}));
  EXPECT_NE(raw.status, 0);
}

TEST(KeepalivedCommandTest, ServiceFailureEndsTheCommandAfterInstalling) {
  NetworkLab lab(1);
  Sandbox box;
  HostTools tools(box);
  tools.FailOn("systemctl", "restart");
  box.MakeDirectory("/etc/keepalived");
  const std::string address = lab.addr(0);
  box.WriteFile(std::string(kRunDir) + "keepalived-" + address, "vrrp_instance x {\n    interface INTERFACE\n}\n");
  box.WriteFile(std::string(kRunDir) + "check_apiserver.sh", "#!/bin/sh\nexit 0\n");

  RunResult r = box.RunCommand(lab.InHost(0, {CORVANE_BINARY, "-k"}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[ERROR] "), std::string::npos) << r.out;
  // The lab host's own interface; the configuration stays installed, keepalived was not enabled.
  EXPECT_EQ(box.ReadFile("/etc/keepalived/keepalived.conf"), "vrrp_instance x {\n    interface eth0\n}\n");
  EXPECT_EQ(SystemctlCalls(tools), (std::vector<std::string>{"systemctl restart keepalived"}));
}

}  // namespace
}  // namespace corvane
