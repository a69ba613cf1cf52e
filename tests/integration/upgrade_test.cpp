// `upgrade` of a single master on a simulated node (tests/harness/simulated_master.hpp) after its `up`:
// the real binary with stand-in host tools, kubeadm, kubectl and yum, real sed on the node's files, a
// real Docker engine and registry, and the Kubernetes API double.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/hosts/simulated_master.hpp"

namespace corvane {
namespace {

using testing::RunResult;
using testing::SimulatedMaster;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(UpgradeTest, SingleMasterMovesToTheInstalledKubeadmAndItsRegistry) {
  SimulatedMaster master;
  ASSERT_TRUE(master.ok()) << master.why();
  RunResult up = master.Up();
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  // The cluster as kubeadm left it: its configuration record, enough running pods, an older kubelet.
  master.api().PutKubeadmConfig(
      "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\nkubernetesVersion: v1.13.5\n"
      "imageRepository: old.example.test\n",
      "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\napiEndpoints:\n  master-0:\n    advertiseAddress: " +
          master.address() + "\n    bindPort: 6443\n");
  master.api().SetVersion("v1.13.5+corvane.lab");
  for (int i = 0; i < 8; ++i) master.api().AddPod("kube-system", "pod-" + std::to_string(i), "Running");
  master.tools().SetPackage("kubelet", "kubelet-1.13.5-1.0.1.el7.x86_64");
  master.tools().SetPackage("corvane", "corvane-2.1.0-3.el7.x86_64");
  master.node().WriteFile("/etc/sysconfig/kubelet", "KUBELET_EXTRA_ARGS=--fail-swap-on=false\n");
  master.node().AddStandIn("yum", "exit 0");

  RunResult r = master.Corvane({"upgrade", "--registry=" + master.image()}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Kubernetes Cluster Version: v1.13.5\n")) << r.out;
  // Same control-plane images: no kubeadm upgrade, everything else still done.
  EXPECT_TRUE(Has(r.out, "Controlplane images did not change in this upgrade")) << r.out;
  EXPECT_TRUE(Has(r.out, "The cluster has been upgraded successfully\nPlease upgrade the worker nodes")) << r.out;
  for (const std::string& c : master.CallsOf("kubeadm")) EXPECT_FALSE(Has(c, "upgrade")) << c;

  EXPECT_EQ(master.node().ReadFile("/etc/sysconfig/kubelet"),
            "KUBELET_EXTRA_ARGS=\"--fail-swap-on=false --pod-infra-container-image=" + master.image() +
                "/pause:3.1\"\n");
  EXPECT_TRUE(Has(master.node().ReadFile("/etc/kubernetes/manifests/etcd.yaml"),
                  "image: " + master.image() + "/etcd:3.2.24\n"));
  EXPECT_TRUE(Has(master.api().ConfigMap("kube-system", "kubeadm-config")["data"].value("ClusterConfiguration", ""),
                  "imageRepository: " + master.image()));
  const std::vector<std::string> kubectl = master.CallsOf("kubectl");
  ASSERT_FALSE(kubectl.empty());
  EXPECT_TRUE(Has(kubectl.back(), "patch deploy coredns -n kube-system")) << kubectl.back();
  EXPECT_TRUE(Has(kubectl.back(), master.image() + "/coredns:1.3.1")) << kubectl.back();

  // Run again: nothing is installed any more once the kubelet is at the target (the stand-in yum does not
  // record packages, so the test moves the kubelet package itself).
  master.tools().SetPackage("kubelet", "kubelet-1.13.5-1.0.2.el7.x86_64");
  RunResult again = master.Corvane({"update"}, "y\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again.out, "[ERROR] Cluster already upgraded\n")) << again.out;
}

}  // namespace
}  // namespace corvane
