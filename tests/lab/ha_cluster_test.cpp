// A three-master cluster with stacked etcd behind the keepalived virtual IP address, on the lab
// (tests/harness/lab/): `up` from the first master, a worker joined through the virtual IP address, a
// node checked over SSH, the address moving when its holder fails, `upgrade` of every master with the
// registry switched, `up` again over a running cluster, and `down` on every node. The cases run in
// order on one lab, each starting from the state the previous one left.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"

namespace corvane {
namespace {

using testing::Has;
using testing::LabMember;
using testing::MemberLines;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;


class HaClusterTest : public testing::SharedLabSuite<HaClusterTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = 3, .workers = 1}; }

 protected:

  // Every master's etcd answers with all masters as started members.
  static std::vector<std::string> ExpectedMembers() {
    std::vector<std::string> out;
    for (int m = 0; m < lab_->options().masters; ++m) {
      out.push_back(lab_->hostname(m) + "=https://" + lab_->address(m) + ":2380");
    }
    return out;
  }
  static std::vector<std::string> MasterNodesInApi() { return testing::MasterNodeNames(lab_->api()); }

  static inline RunResult up_;
};

TEST_F(HaClusterTest, UpBuildsThreeMastersWithStackedEtcdBehindTheVirtualAddress) {
  up_ = lab_->Up();
  ASSERT_EQ(up_.status, 0) << up_.out << up_.err << lab_->Diagnostics();
  EXPECT_TRUE(up_.out.ends_with(
      "Your Kubernetes master has initialized successfully! Synchronization between nodes may take a few minutes.\n"))
      << up_.out;
  for (int m = 1; m < 3; ++m) {
    EXPECT_TRUE(Has(up_.out, "Attempting to send file to:  " + lab_->address(m) + ":22\n")) << up_.out;
    EXPECT_TRUE(Has(up_.out, "Setting up master on " + lab_->address(m) + "\n")) << up_.out;
  }

  // etcd: three started members, the same list from every master.
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(MemberLines(lab_->Members(m)), ExpectedMembers()) << "as master " << m << " sees it";
  }
  // Each joining master's manifest names the members before it and itself, with the state "existing";
  // the last one names the whole cluster.
  const std::string last = lab_->box(2).ReadFile("/etc/kubernetes/manifests/etcd.yaml");
  for (const std::string& member : ExpectedMembers()) EXPECT_TRUE(Has(last, member)) << last;
  EXPECT_TRUE(Has(last, "--initial-cluster-state=existing")) << last;

  // The API: three master nodes, with the lab's host names.
  EXPECT_EQ(MasterNodesInApi(), (std::vector<std::string>{"master-0", "master-1", "master-2"}));

  // keepalived on every master with its own interface filled in; the address on the first master only.
  for (int m = 0; m < 3; ++m) {
    const std::string conf = lab_->box(m).ReadFile("/etc/keepalived/keepalived.conf");
    EXPECT_TRUE(Has(conf, "interface eth0")) << conf;
    EXPECT_TRUE(Has(conf, "    " + lab_->vip() + "\n")) << conf;
    EXPECT_TRUE(Has(conf, m == 0 ? "state MASTER" : "state BACKUP")) << conf;
  }
  EXPECT_EQ(lab_->VipHolder(), std::optional<int>(0));

  // The environment script ran on every master: root's kubectl has the administrator kubeconfig.
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(lab_->box(m).ReadFile("/etc/kubernetes/admin.conf").empty(), false) << m;
    RunResult kube = lab_->Shell(m, "cmp /etc/kubernetes/admin.conf /root/.kube/config && stat -c %a /root/.kube/config");
    EXPECT_EQ(kube.out, "600\n") << "master " << m << ": " << kube.err;
  }
  // The join line for workers, with the token secret only where the administrator asked for it.
  EXPECT_TRUE(Has(up_.out, "  corvane join " + lab_->image() + ":" + lab_->image_tag() + " " + lab_->vip() +
                               ":6443 --token " + lab_->options().token))
      << up_.out;
  for (int m = 0; m < 3; ++m) EXPECT_FALSE(Has(lab_->ProductLog(m), "0123456789abcdef")) << "log of master " << m;
}

// The worker join line of an `up` output.
std::string JoinLine(const std::string& up_output) {
  const size_t at = up_output.find("corvane join ");
  if (at == std::string::npos) return "";
  return up_output.substr(at, up_output.find('\n', at) - at);
}

TEST_F(HaClusterTest, WorkerJoinsThroughTheVirtualAddress) {
  ASSERT_EQ(up_.status, 0) << "needs the cluster of the first case";
  const std::string join = JoinLine(up_.out);
  ASSERT_FALSE(join.empty()) << up_.out;
  const int worker = lab_->worker(0);
  RunResult r = lab_->Shell(worker, "/usr/bin/" + join);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Trying to pull image kube-proxy " + lab_->image_tag() + " from " + lab_->image() + "\n"))
      << r.out;
  const std::vector<std::string> kubeadm = lab_->CallsOf(worker, "kubeadm");
  ASSERT_FALSE(kubeadm.empty());
  EXPECT_TRUE(kubeadm.back().starts_with(std::string("kubeadm join ") + lab_->vip() + ":6443 --token "))
      << kubeadm.back();
  bool registered = false;
  for (const auto& node : lab_->api().Nodes()) {
    if (node.name != lab_->hostname(worker)) continue;
    registered = true;
    EXPECT_FALSE(node.labels.contains("node-role.kubernetes.io/master"));
    EXPECT_EQ(node.addresses.front(), (std::pair<std::string, std::string>{"InternalIP", lab_->address(worker)}));
  }
  EXPECT_TRUE(registered);
  // The worker runs no etcd member; the cluster still has the three masters.
  EXPECT_EQ(MemberLines(lab_->Members(0)), ExpectedMembers());
}

TEST_F(HaClusterTest, VirtualAddressMovesWhenItsHolderFails) {
  ASSERT_EQ(up_.status, 0) << "needs the cluster of the first case";
  ASSERT_EQ(lab_->VipHolder(), std::optional<int>(0));
  ASSERT_EQ(lab_->Shell(0, "systemctl stop keepalived").status, 0);
  const std::optional<int> next = lab_->WaitForVip([](std::optional<int> h) { return h && *h != 0; });
  ASSERT_TRUE(next.has_value()) << "no master holds the address after the first master's keepalived stopped";
  EXPECT_NE(*next, 0);
  // The API server answers on the address at its new place, from the worker.
  RunResult healthz =
      lab_->Shell(lab_->worker(0), std::string("curl -sS --max-time 5 -k https://") + lab_->vip() + ":6443/healthz");
  EXPECT_EQ(healthz.out, "ok") << healthz.err;

  // Back on the first master (the highest priority) once its keepalived runs again.
  ASSERT_EQ(lab_->Shell(0, "systemctl start keepalived").status, 0);
  EXPECT_EQ(lab_->WaitForVip([](std::optional<int> h) { return h == std::optional<int>(0); }), std::optional<int>(0));
}

// The preview of the upgrade below, against a registry that lacks one image of the target release: it
// names that image, and stops there alone; every master answers for itself over SSH; nothing changes.
TEST_F(HaClusterTest, UpgradePlanNamesTheMissingImageAndChangesNothing) {
  ASSERT_EQ(up_.status, 0) << "needs the cluster of the first case";
  const std::string plan = lab_->registry().address() + "/plan";
  const std::string missing = "kube-scheduler:" + lab_->image_tag();
  ASSERT_EQ(lab_->PushImages(plan, {"kube-apiserver:" + lab_->image_tag(), "kube-controller-manager:" + lab_->image_tag(),
                                    "kube-proxy:" + lab_->image_tag(), "etcd:" + lab_->etcd_tag(), "coredns:1.3.1",
                                    "pause:3.1", "flannel:v0.10.0-1", "kubernetes-dashboard:v1.10.1-1"}),
            "");
  // The kubelets are one package release behind the installed kubeadm, and the repositories offer the
  // target's.
  for (int m = 0; m < 3; ++m) {
    lab_->tools(m).SetPackage("kubelet", "kubelet-1.13.12-1.0.0.el7.x86_64");
    // Through the node itself, as the lab's faults are: a file made from outside may stay unseen inside.
    ASSERT_EQ(lab_->Shell(m, "mkdir -p /var/lib/corvane-standins/state/repo && printf '%s\\n' "
                             "kubelet-1.13.12-1.0.0.el7.x86_64 kubelet-1.13.12-1.0.1.el7.x86_64 "
                             "> /var/lib/corvane-standins/state/repo/kubelet").status,
              0);
  }
  // What must not change on any node: the files under /etc/kubernetes, the installed packages, the images.
  auto state = [](int n) {
    return lab_->Shell(n, "find /etc/kubernetes -type f | sort | xargs md5sum").out + "\n" +
           lab_->Shell(n, "cat /var/lib/corvane-standins/state/rpm/*").out + "\n" +
           lab_->Shell(n, "curl -sS --unix-socket /run/docker.sock http://localhost/images/json").out;
  };
  std::vector<std::string> before;
  for (int m = 0; m < 3; ++m) before.push_back(state(m));

  RunResult r = lab_->Corvane(0, {"upgrade", "--plan", "--registry=" + plan});
  EXPECT_EQ(r.status, 1) << r.out << r.err << lab_->Diagnostics();
  std::vector<std::string> stops;
  for (std::size_t at = r.out.find("[STOP]"); at != std::string::npos; at = r.out.find("[STOP]", at + 1)) {
    stops.push_back(r.out.substr(at, r.out.find('\n', at) - at));
  }
  EXPECT_EQ(stops, std::vector<std::string>{"[STOP] images " + plan + "/" + missing + ": not in the registry"}) << r.out;
  for (int m = 0; m < 3; ++m) {
    EXPECT_TRUE(Has(r.out, "Master " + lab_->address(m) + (m == 0 ? " (this master)" : "") +
                               ":\n  kubeadm  installed 1.13.12-1.0.1, target 1.13.12-1.0.1: listed by yum\n"
                               "  kubelet  installed 1.13.12-1.0.0, target 1.13.12-1.0.1: listed by yum\n"))
        << r.out;
  }
  EXPECT_TRUE(Has(r.out, "  virtual IP " + lab_->vip() + ": held here\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("The upgrade would stop (1 reason); nothing was changed.\n")) << r.out;
  for (int m = 0; m < 3; ++m) EXPECT_EQ(state(m), before[m]) << "master " << m;
}

TEST_F(HaClusterTest, UpgradeSwitchesTheRegistryOnEveryMaster) {
  ASSERT_EQ(up_.status, 0) << "needs the cluster of the first case";
  const std::string mirror = lab_->registry().address() + "/mirror";
  ASSERT_EQ(lab_->PushImages(mirror, {"pause:3.1", "etcd:" + lab_->etcd_tag(), "kube-proxy:" + lab_->image_tag()}), "");
  // The kubelets are one package release behind the installed kubeadm.
  for (int m = 0; m < 3; ++m) lab_->tools(m).SetPackage("kubelet", "kubelet-1.13.12-1.0.0.el7.x86_64");

  RunResult r = lab_->Corvane(0, {"upgrade", "--registry=" + mirror}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(r.out, "The cluster has been upgraded successfully\nPlease upgrade the worker nodes")) << r.out;

  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("master " + std::to_string(m));
    EXPECT_TRUE(Has(lab_->box(m).ReadFile("/etc/sysconfig/kubelet"), "--pod-infra-container-image=" + mirror + "/pause:3.1"))
        << lab_->box(m).ReadFile("/etc/sysconfig/kubelet");
    EXPECT_TRUE(Has(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"),
                    "image: " + mirror + "/etcd:" + lab_->etcd_tag() + "\n"));
    EXPECT_EQ(lab_->tools(m).State("rpm/kubelet"), "kubelet-1.13.12-1.0.1.el7.x86_64\n");
  }
  EXPECT_TRUE(Has(lab_->api().ConfigMap("kube-system", "kubeadm-config")["data"].value("ClusterConfiguration", ""),
                  "imageRepository: " + mirror));
  const std::vector<std::string> kubectl = lab_->CallsOf(0, "kubectl");
  ASSERT_FALSE(kubectl.empty());
  EXPECT_TRUE(Has(kubectl.back(), "patch deploy coredns -n kube-system")) << kubectl.back();
  // Healthy afterwards: every member restarted on its new image and serves the whole cluster.
  for (int m = 0; m < 3; ++m) {
    RunResult health = lab_->Etcdctl(m, "endpoint health");
    EXPECT_EQ(health.status, 0) << health.out << health.err;
    EXPECT_EQ(MemberLines(lab_->Members(m)), ExpectedMembers());
  }
}

TEST_F(HaClusterTest, UpAgainStartsOverWithoutStaleMembers) {
  ASSERT_EQ(up_.status, 0) << "needs the cluster of the first case";
  // The first member's ID comes from its peer address alone, so it survives a rebuild; data written to the
  // old cluster does not.
  ASSERT_EQ(lab_->Etcdctl(0, "put corvane-lab-marker old-cluster").status, 0);
  ASSERT_TRUE(Has(lab_->Etcdctl(2, "get corvane-lab-marker").out, "old-cluster"));
  RunResult again = lab_->Up();
  ASSERT_EQ(again.status, 0) << again.out << again.err << lab_->Diagnostics();
  // A new cluster: the same three members, nothing left of the old one.
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(MemberLines(lab_->Members(m)), ExpectedMembers()) << "master " << m;
    RunResult marker = lab_->Etcdctl(m, "get corvane-lab-marker");
    EXPECT_EQ(marker.status, 0) << marker.err;
    EXPECT_EQ(marker.out, "") << "master " << m;
  }
  EXPECT_EQ(MasterNodesInApi(), (std::vector<std::string>{"master-0", "master-1", "master-2"}));
  EXPECT_EQ(lab_->VipHolder(), std::optional<int>(0));
}

TEST_F(HaClusterTest, DownCleansEveryNode) {
  for (int n = lab_->nodes() - 1; n >= 0; --n) {
    SCOPED_TRACE("node " + std::to_string(n));
    RunResult r = lab_->Corvane(n, {"down", "--skip"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* gone : {"/etc/kubernetes", "/var/lib/etcd", "/usr/local/share/kubeadm/run/kubeadm"}) {
      EXPECT_EQ(lab_->Shell(n, std::string("test -e ") + gone).status, 1) << gone;
    }
    // No etcd member runs any more.
    EXPECT_NE(lab_->Shell(n, "ss -ltn | grep -q ':2379 '").status, 0);
  }
}

}  // namespace
}  // namespace corvane
