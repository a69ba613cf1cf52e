// Other shapes of a highly available control plane on the lab (tests/harness/lab/): Kubernetes 1.12,
// whose masters join through the start script after corvane added their etcd member; five masters, with
// an upgrade that meets an unreachable master; and an external load balancer instead of keepalived.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"

namespace corvane {
namespace {

using testing::Has;
using testing::LabMember;
using testing::MemberLines;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;


// "<name prefix><k>=https://<address of master k>:2380" for every master; names count from `first`.
std::vector<std::string> Members(const MultiMasterLab& lab, bool kubeadm_names) {
  std::vector<std::string> out;
  for (int m = 0; m < lab.options().masters; ++m) {
    const std::string name = kubeadm_names ? lab.hostname(m) : "etcd" + std::to_string(m + 1);
    out.push_back(name + "=https://" + lab.address(m) + ":2380");
  }
  std::sort(out.begin(), out.end());
  return out;
}

int MasterNodes(const MultiMasterLab& lab) { return static_cast<int>(testing::MasterNodeNames(lab.api()).size()); }

constexpr const char* kRelease112 = "v1.12.10";
constexpr const char* kKubeadm112 = "1.12.10-1.0.11";

TEST(HaVariantsTest, Kube112MastersJoinThroughTheStartScriptAfterTheirMemberIsAdded) {
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 0, .release = kRelease112, .kubeadm = kKubeadm112});
  ASSERT_TRUE(lab.ok()) << lab.why();
  RunResult up = lab.Up();
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_FALSE(Has(up.out, "Creating master join command")) << up.out;
  // Members carry the rendered names etcd1..etcd3, in the description's order.
  for (int m = 0; m < 3; ++m) EXPECT_EQ(MemberLines(lab.Members(m)), Members(lab, false)) << "master " << m;
  for (int m = 1; m < 3; ++m) {
    SCOPED_TRACE("master " + std::to_string(m));
    // The start script's phases, no kubeadm join; the member was there before its etcd started.
    const std::vector<std::string> kubeadm = lab.CallsOf(m, "kubeadm");
    EXPECT_TRUE(std::any_of(kubeadm.begin(), kubeadm.end(), [](const std::string& c) { return Has(c, "alpha phase etcd local"); }));
    EXPECT_FALSE(std::any_of(kubeadm.begin(), kubeadm.end(), [](const std::string& c) { return Has(c, "kubeadm join"); }));
    const std::string manifest = lab.box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml");
    EXPECT_TRUE(Has(manifest, "--initial-cluster-state=existing")) << manifest;
    EXPECT_TRUE(Has(manifest, "--name=etcd" + std::to_string(m + 1))) << manifest;
  }
  EXPECT_EQ(lab.box(0).ReadFile("/usr/local/share/kubeadm/run/kubeadm/etcd-clusters"),
            "etcd1=https://" + lab.address(0) + ":2380,etcd2=https://" + lab.address(1) + ":2380,etcd3=https://" +
                lab.address(2) + ":2380");
  EXPECT_EQ(MasterNodes(lab), 3);

  // The same cluster again, when the first master's etcd refuses the second master's member.
  lab.SetFault(0, "stale-learner", lab.address(1));
  RunResult refused = lab.Up();
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("[ERROR] Adding etcd member " + lab.address(1) +
                                    " failed ... please try to re-run corvane\n"))
      << refused.out << lab.Diagnostics();
}

TEST(HaVariantsTest, FiveMastersAndAnUpgradeThatMeetsAnUnreachableMaster) {
  MultiMasterLab lab(LabOptions{.masters = 5, .workers = 0});
  ASSERT_TRUE(lab.ok()) << lab.why();
  RunResult up = lab.Up();
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  for (int m = 0; m < 5; ++m) EXPECT_EQ(MemberLines(lab.Members(m)), Members(lab, true)) << "master " << m;
  EXPECT_EQ(MasterNodes(lab), 5);
  EXPECT_EQ(lab.VipHolder(), std::optional<int>(0));

  const std::string mirror = lab.registry().address() + "/mirror";
  ASSERT_EQ(lab.PushImages(mirror, {"pause:3.1", "etcd:" + lab.etcd_tag(), "kube-proxy:" + lab.image_tag()}), "");
  for (int m = 0; m < 5; ++m) lab.tools(m).SetPackage("kubelet", "kubelet-1.13.12-1.0.0.el7.x86_64");
  const std::string etcd_before = lab.box(0).ReadFile("/etc/kubernetes/manifests/etcd.yaml");

  // Every master must pull the new kube-proxy before anything changes: an unreachable one stops the
  // upgrade there, naming it, and no master is touched.
  auto& hosts = const_cast<testing::TestHosts&>(lab.hosts());
  hosts.StopSshd(3);
  RunResult stopped = lab.Corvane(0, {"upgrade", "--registry=" + mirror}, "y\n");
  hosts.StartSshd(3);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.out.ends_with("[ERROR] Failed to upgrade the cluster, please try again! Failed to pull image "
                                    "kube-proxy:v1.13.12 from repo " + mirror + " on node " + lab.address(3) + "\n"))
      << stopped.out;
  for (int m = 0; m < 5; ++m) {
    EXPECT_FALSE(Has(lab.box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), mirror)) << "master " << m;
  }
  EXPECT_EQ(lab.box(0).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), etcd_before);

  // A master whose kubelet is already at the target is refused while the others are upgraded.
  lab.tools(3).SetPackage("kubelet", "kubelet-1.13.12-1.0.1.el7.x86_64");
  RunResult r = lab.Corvane(0, {"upgrade", "--registry=" + mirror}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Version incompatibility detected at node: master-3, kubetlet version 1.13.12-1.0.1, target "
                         "upgraded version 1.13.12-1.0.1\n"))
      << r.out;
  for (int m : {0, 1, 2, 4}) {
    EXPECT_TRUE(Has(lab.box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), "image: " + mirror + "/etcd:"))
        << "master " << m;
  }
  EXPECT_FALSE(Has(lab.box(3).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), mirror)) << "the refused master";
  for (int m = 0; m < 5; ++m) EXPECT_EQ(lab.Etcdctl(m, "endpoint health").status, 0) << "master " << m;
}

TEST(HaVariantsTest, ExternalLoadBalancerRunsNoKeepalived) {
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 0, .load_balancer = true});
  ASSERT_TRUE(lab.ok()) << lab.why();
  RunResult up = lab.Up({"--lb"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_FALSE(Has(up.out, "Configuring keepalived for HA ...")) << up.out;
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("master " + std::to_string(m));
    EXPECT_FALSE(lab.box(m).Exists("/etc/keepalived/keepalived.conf"));
    EXPECT_FALSE(lab.box(m).Exists("/var/lib/corvane-lab/keepalived/keepalived.pid"));
    EXPECT_EQ(MemberLines(lab.Members(m)), Members(lab, true));
  }
  EXPECT_EQ(lab.VipHolder(), std::nullopt);
  EXPECT_TRUE(Has(up.out, " " + lab.api_address() + ":6443 --token ")) << up.out;
  EXPECT_EQ(MasterNodes(lab), 3);
}

}  // namespace
}  // namespace corvane
