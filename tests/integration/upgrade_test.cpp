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

// The preview on the same kind of node: the stand-in rpm and yum answer from the node's package state, the
// registry is the real one, and nothing on the node, in the registry or in the cluster changes.
TEST(UpgradeTest, PlanNamesWhatWouldStopTheUpgradeAndChangesNothing) {
  SimulatedMaster master;
  ASSERT_TRUE(master.ok()) << master.why();
  RunResult up = master.Up();
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  for (int i = 0; i < 8; ++i) master.api().AddPod("kube-system", "pod-" + std::to_string(i), "Running");
  master.tools().SetPackage("kubelet", "kubelet-1.13.5-1.0.1.el7.x86_64");
  master.tools().SetPackage("kubectl", "kubectl-1.13.5-1.0.1.el7.x86_64");
  // The repositories offer the target kubelet, and only an older kubectl.
  master.tools().SetAvailable("kubelet", {"kubelet-1.13.5-1.0.1.el7.x86_64", "kubelet-1.13.5-1.0.2.el7.x86_64"});
  master.tools().SetAvailable("kubectl", {"kubectl-1.13.5-1.0.1.el7.x86_64"});

  const std::string etcd_before = master.node().ReadFile("/etc/kubernetes/manifests/etcd.yaml");
  const std::string packages_before = master.tools().State("rpm/kubelet") + master.tools().State("rpm/kubectl") +
                                      master.tools().State("rpm/kubeadm");
  const std::size_t calls_before = master.tools().Calls().size();
  const std::size_t api_before = master.api().Requests().size();
  const std::vector<std::string> kubeadm_before = master.CallsOf("kubeadm"), kubectl_before = master.CallsOf("kubectl");

  RunResult r = master.Corvane({"upgrade", "--plan", "--registry=" + master.image()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The registry listens on the test's side only (the node's engine pulls from there): from the node it
  // cannot be asked, and an image that cannot be checked stops the upgrade as a missing one does. (The
  // unit tests and the lab ask registries the preview reaches.)
  for (const char* image : {"kube-apiserver:v1.13.5", "kube-controller-manager:v1.13.5", "kube-scheduler:v1.13.5",
                            "kube-proxy:v1.13.5", "etcd:3.2.24", "coredns:1.2.6", "pause:3.1", "flannel:v0.10.0",
                            "kubernetes-dashboard:v1.10.1"}) {
    EXPECT_TRUE(Has(r.out, "[STOP] images " + master.image() + "/" + image + ": could not be checked: registry "))
        << image << "\n" << r.out;
  }
  EXPECT_TRUE(Has(r.out, "[STOP] packages " + master.address() + ": yum does not list kubectl-1.13.5-1.0.2.el7\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "yum does not list kubelet")) << r.out;
  EXPECT_FALSE(Has(r.out, "yum does not list kubeadm")) << r.out;  // installed: yum lists it too
  EXPECT_TRUE(Has(r.out, "  version skew: ok (kubelet 1.13.5-1.0.1 -> 1.13.5-1.0.2)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Running pods: enough\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("The upgrade would stop (10 reasons); nothing was changed.\n")) << r.out;

  // Only reads: rpm and yum list among the stand-in calls, GETs of the API, the node's files and packages
  // as they were, the registry's repositories as they were.
  const std::vector<std::string> calls = master.tools().Calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].starts_with("rpm -q ") || calls[i].starts_with("yum list ")) << calls[i];
  }
  const std::vector<std::string> requests = master.api().Requests();
  for (std::size_t i = api_before; i < requests.size(); ++i) EXPECT_TRUE(requests[i].starts_with("GET ")) << requests[i];
  EXPECT_EQ(master.node().ReadFile("/etc/kubernetes/manifests/etcd.yaml"), etcd_before);
  EXPECT_EQ(master.tools().State("rpm/kubelet") + master.tools().State("rpm/kubectl") +
                master.tools().State("rpm/kubeadm"),
            packages_before);
  EXPECT_EQ(master.CallsOf("kubeadm"), kubeadm_before);
  EXPECT_EQ(master.CallsOf("kubectl"), kubectl_before);

  // The same as one JSON document.
  RunResult json = master.Corvane({"update", "--plan", "--json", "--registry=" + master.image()});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.find("\"would_stop\": true") != std::string::npos) << json.out;
  EXPECT_FALSE(Has(json.out, "[STOP]")) << json.out;
}

}  // namespace
}  // namespace corvane
