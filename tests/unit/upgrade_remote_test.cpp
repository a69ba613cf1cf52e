// The other masters' upgrade over the remote seam, with the cluster's API answered by the double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "upgrade/cluster_upgrade.hpp"
#include "upgrade/remote_masters.hpp"
#include "util/clock.hpp"

namespace corvane::upgrade {
namespace {

using ::testing::HasSubstr;
using testing::KubeApiDouble;

constexpr const char* kTarget = "1.13.5-1.0.2";

// A recorded remote command and the answers by (address, command prefix); later rules win.
struct RemoteCall {
  std::string address;
  std::string command;
};

class RemoteMastersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kubelet credential names node m1, which the last test expects never to be reached over
    // ssh; both kubeconfig files are written before the client is made at the end of SetUp.
    testing::PrivateEtcKubernetes();
    const testing::CertKey kubelet =
        testing::IssueCert(double_.ca(), {.common_name = "system:node:m1", .organizations = {"system:nodes"}});
    std::ofstream("/etc/kubernetes/kubelet.conf") << double_.Kubeconfig(kubelet, double_.ca().cert_pem);
    std::ofstream("/etc/kubernetes/admin.conf") << double_.AdminKubeconfig();
    // The cluster starts at v1.12.7, the version the upgrades compare against unless a test stores
    // another.
    StoreClusterConfig("v1.12.7");
    // Three masters, each with an InternalIP; m1's address is also the only apiEndpoint in the
    // stored ClusterStatus.
    for (auto [name, ip] : {std::pair{"m1", "198.18.0.2"}, {"m2", "198.18.0.3"}, {"m3", "198.18.0.4"}}) {
      double_.AddNode({.name = name,
                       .labels = {{"node-role.kubernetes.io/master", ""}},
                       .addresses = {{"InternalIP", ip}}});
    }
    auto api = kube::NewKubeCli();
    // A fatal failure here makes gtest skip the test body, so no test runs without a client.
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
  }

  // Writes both kubeadm documents; tests call it again to change only kubernetesVersion, for
  // example to v1.12.6 or v1.13.5.
  void StoreClusterConfig(const std::string& version) {
    const std::string config = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\nkubernetesVersion: " +
                               version + "\nimageRepository: old.example.test\n";
    const std::string status =
        "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\napiEndpoints:\n"
        "  m1:\n    advertiseAddress: 198.18.0.2\n    bindPort: 6443\n";
    double_.PutKubeadmConfig(config, status);
  }

  // An empty prefix matches every command at that address, since any string starts with "", which
  // is how one host is made wholly unreachable.
  void On(std::string address, std::string prefix, exec::RemoteOutput answer) {
    rules_.push_back({std::move(address), std::move(prefix), std::move(answer)});
  }

  // Every remote command is recorded, then answered by the newest matching rule; tests keep the
  // returned object in a variable for as long as commands must reach this lambda.
  exec::ScopedRemoteSeam Seam() {
    return exec::ScopedRemoteSeam(exec::RemoteSeam{
        .exec = [this](const exec::SshConfig&, std::string_view address, std::string_view command) {
          calls_.push_back({std::string(address), std::string(command)});
          // Scanning from the end makes later rules win: the second "rpm -q kubelet" rule added in
          // the second test overrides the first without clearing rules_.
          for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
            if (it->address == address && command.starts_with(it->prefix)) return it->answer;
          }
          // With no matching rule a command gets empty output and no error, so installs and
          // restarts succeed by default.
          return exec::RemoteOutput{};
        }});
  }

  std::vector<std::string> CommandsAt(const std::string& address) const {
    std::vector<std::string> out;
    for (const RemoteCall& c : calls_) {
      if (c.address == address) out.push_back(c.command);
    }
    return out;
  }

  struct Rule {
    std::string address;
    std::string prefix;
    exec::RemoteOutput answer;
  };
  KubeApiDouble double_;
  kube::KubeAPI api_;
  std::vector<Rule> rules_;
  // Every call in order, for all addresses; tests clear it between phases but keep rules_.
  std::vector<RemoteCall> calls_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Declared after sleeps_, which it captures, so sleeps_ exists first and outlives it; waits are
  // recorded instead of slept.
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) { sleeps_.push_back(d); }};
};

// A 1.12.7 node to the 1.13.5 target: kubeadm is installed and run first, then kubelet and
// kubectl, then the kubelet arguments and etcd manifest are pointed at the new registry before the
// reload and restart.
TEST_F(RemoteMastersTest, OneMasterUpgradedWithTheRegistrySwitchedAndQuoted) {
  On("198.18.0.3:22", "rpm -q kubelet", {.Stdout = "kubelet-1.12.7-1.0.1.el7.x86_64\n"});
  On("198.18.0.3:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.12.7-1.0.1.el7.x86_64\n"});
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // The empty SshConfig is enough, since the seam ignores it.
  Status st = upgradeSingleRemoteMaster(api_, "m2", "198.18.0.3", kTarget, exec::SshConfig{},
                                        "new.example.test:5000/k8s", Action{"upgrade"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(CommandsAt("198.18.0.3:22"),
            (std::vector<std::string>{
                "rpm -q kubelet",
                "rpm -q kubeadm",
                "yum install -y kubeadm-1.13.5-1.0.2.el7",
                "kubeadm upgrade node experimental-control-plane",
                "yum install -y kubelet-1.13.5-1.0.2.el7 kubectl-1.13.5-1.0.2.el7",
                "sed -i 's|KUBELET_EXTRA_ARGS=.*|KUBELET_EXTRA_ARGS=\"--fail-swap-on=false "
                "--pod-infra-container-image=new.example.test:5000/k8s/pause:3.1\"|g' /etc/sysconfig/kubelet",
                "sed -i 's|image:.*|image: new.example.test:5000/k8s/etcd:3.2.24|g' /etc/kubernetes/manifests/etcd.yaml",
                "systemctl daemon-reload",
                "systemctl restart kubelet",
            }));
  // Exactly one 15-second wait is asked of the clock, and none is actually slept.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(15)}));
  EXPECT_THAT(console.out(), HasSubstr("upgrading the master node: m2\n"));
  EXPECT_THAT(console.out(), HasSubstr("Successfully upgraded the master node: m2\n"));
}

TEST_F(RemoteMastersTest, BelowOneThirteenTheNodeAppliesTheTagAndUnchangedImagesSkipIt) {
  // A 1.12 target: "kubeadm upgrade apply" with the release's tag; kubeadm already at the target is kept.
  On("198.18.0.3:22", "rpm -q kubelet", {.Stdout = "kubelet-1.12.6-1.0.1.el7.x86_64\n"});
  On("198.18.0.3:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.12.7-1.0.1.el7.x86_64\n"});
  StoreClusterConfig("v1.12.6");
  {
    auto seam = Seam();
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    ASSERT_TRUE(upgradeSingleRemoteMaster(api_, "m2", "198.18.0.3", "1.12.7-1.0.1", {}, "reg.test", Action{"update"}));
  }
  std::vector<std::string> ran = CommandsAt("198.18.0.3:22");
  // Guards the indexing below so a short command list fails here instead of reading out of range.
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(ran[1], "rpm -q kubeadm");
  EXPECT_EQ(ran[2], "kubeadm upgrade apply v1.12.7 -y --allow-experimental-upgrades");

  // Kubelet 1.13.5-1.0.1 to 1.13.5-1.0.2 on a cluster running v1.13.5: same images, no kubeadm upgrade.
  calls_.clear();
  // These answers override the two earlier rules because the lookup runs from the newest rule
  // back.
  On("198.18.0.3:22", "rpm -q kubelet", {.Stdout = "kubelet-1.13.5-1.0.1.el7.x86_64\n"});
  On("198.18.0.3:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  StoreClusterConfig("v1.13.5");
  // The first seam ended with the block above; this one serves the second phase.
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  ASSERT_TRUE(upgradeSingleRemoteMaster(api_, "m2", "198.18.0.3", kTarget, {}, "reg.test", Action{"update"}));
  ran = CommandsAt("198.18.0.3:22");
  for (const std::string& c : ran) EXPECT_THAT(c, ::testing::Not(HasSubstr("kubeadm upgrade"))) << c;
  // Two queries, then the kubelet install: no kubeadm install or upgrade sits between them.
  EXPECT_EQ(ran[2], "yum install -y kubelet-1.13.5-1.0.2.el7 kubectl-1.13.5-1.0.2.el7");
  EXPECT_THAT(console.out(), HasSubstr("[INFO] Controlplane images did not change in this update. Registry and/or "
                                       "images will not be updated"));
}

TEST_F(RemoteMastersTest, OneUnreachableAndOneUpToDateMasterDoNotStopTheOthers) {
  // A fourth master, so the run covers the local one, an unreachable one, an up-to-date one and
  // one to upgrade.
  double_.AddNode({.name = "m4", .labels = {{"node-role.kubernetes.io/master", ""}}, .addresses = {{"InternalIP", "198.18.0.5"}}});
  // m2 cannot be reached, m3's kubelet is already at the target, m4 is upgraded.
  On("198.18.0.3:22", "", {.error = Error("dial tcp 198.18.0.3:22: connect: no route to host")});
  // m3 answers only the kubelet query with exactly the target, which stops m3 at that query with
  // the incompatibility error.
  On("198.18.0.4:22", "rpm -q kubelet", {.Stdout = "kubelet-1.13.5-1.0.2.el7.x86_64\n"});
  On("198.18.0.5:22", "rpm -q kubelet", {.Stdout = "kubelet-1.12.7-1.0.1.el7.x86_64\n"});
  On("198.18.0.5:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = upgradeRemoteMasterNodes(api_, kTarget, config::ClusterConfig{}, "reg.test", Action{"upgrade"}, {});
  // The whole run fails with m3's error, yet m4 is still upgraded below, so a failing master does
  // not end the loop; m2's connection error appears only on the console.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Version incompatibility detected at node: m3, kubetlet version 1.13.5-1.0.2, target upgraded version "
            "1.13.5-1.0.2");
  EXPECT_THAT(console.out(), HasSubstr("Error geting remote rom version"));
  // The single query shows m3 was stopped right after its version check.
  EXPECT_EQ(CommandsAt("198.18.0.4:22"), (std::vector<std::string>{"rpm -q kubelet"}));
  EXPECT_EQ(CommandsAt("198.18.0.5:22").back(), "systemctl restart kubelet");
  EXPECT_THAT(console.out(), HasSubstr("Successfully upgraded the master node: m4\n"));
  // m1 is the node whose credential the client holds and must only be upgraded locally.
  for (const RemoteCall& c : calls_) EXPECT_NE(c.address, "198.18.0.2:22") << "the local master is not a remote one";
}

TEST_F(RemoteMastersTest, AFailingCommandNamesTheNodeAndStopsThatMaster) {
  On("198.18.0.3:22", "rpm -q kubelet", {.Stdout = "kubelet-1.12.7-1.0.1.el7.x86_64\n"});
  On("198.18.0.3:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  // The prefix matches the full command with its version suffixes.
  On("198.18.0.3:22", "yum install -y kubelet",
     {.Stdout = "Loaded plugins\n", .Stderr = "No package kubelet available.", .error = Error("Process exited with status 1")});
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = upgradeSingleRemoteMaster(api_, "m2", "198.18.0.3", kTarget, {}, "reg.test", Action{"upgrade"});
  ASSERT_FALSE(st);
  // The message joins the command, the node name, stderr and the error text; stdout is not in it
  // and goes only to the log.
  EXPECT_EQ(st.error().text(),
            "Failed to execute command yum install -y kubelet-1.13.5-1.0.2.el7 kubectl-1.13.5-1.0.2.el7 on node m2, No "
            "package kubelet available. Process exited with status 1");
  EXPECT_THAT(log.text(), HasSubstr("Loaded plugins"));
  // The failing install is the last command, so nothing after it ran on m2.
  EXPECT_EQ(CommandsAt("198.18.0.3:22").back(), "yum install -y kubelet-1.13.5-1.0.2.el7 kubectl-1.13.5-1.0.2.el7");

  // kubeadm's own installation failing is reported with its command.
  calls_.clear();
  // kubeadm now reports 1.12.7, so its install runs and hits the failing rule; the kubelet rule
  // from above is still there but never reached.
  On("198.18.0.3:22", "rpm -q kubeadm", {.Stdout = "kubeadm-1.12.7-1.0.1.el7.x86_64\n"});
  On("198.18.0.3:22", "yum install -y kubeadm", {.Stderr = "mirror down", .error = Error("Process exited with status 1")});
  st = upgradeSingleRemoteMaster(api_, "m2", "198.18.0.3", kTarget, {}, "reg.test", Action{"upgrade"});
  ASSERT_FALSE(st);
  // This message names the command but no node.
  EXPECT_EQ(st.error().text(),
            "Failed to execute command yum install -y kubeadm-1.13.5-1.0.2.el7, mirror down Process exited with status 1");
}

TEST_F(RemoteMastersTest, EveryOtherMasterMustPullTheKubeProxyImageFirst) {
  config::ClusterConfig c;
  c.Nodes = {"198.18.0.3", "198.18.0.4"};
  // Only the second node refuses the pull.
  On("198.18.0.4:22", "/usr/bin/corvane docker trypull", {.Stderr = "denied", .error = Error("Process exited with status 1")});
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // The repository holds a space to show it is single-quoted in the remote command.
  Status st = tryPullImage("reg.test:5000/team a", kTarget, c, {});
  ASSERT_FALSE(st);
  // The image tag v1.13.5 is the version part of kTarget, before the "-".
  EXPECT_EQ(st.error().text(), "Failed to pull image kube-proxy:v1.13.5 from repo reg.test:5000/team a on node 198.18.0.4");
  // The first node pulled successfully with one command; the image path is appended after the
  // quoted repository with a leading "/".
  EXPECT_EQ(CommandsAt("198.18.0.3:22"),
            (std::vector<std::string>{"/usr/bin/corvane docker trypull 'reg.test:5000/team a' /kube-proxy:v1.13.5"}));
  // The failing node's stderr reaches the log but not the returned error.
  EXPECT_THAT(log.text(), HasSubstr("denied"));
}

}  // namespace
}  // namespace corvane::upgrade
