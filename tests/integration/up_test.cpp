// `up` of a single master on a simulated node (tests/harness/simulated_master.hpp): the real binary with
// stand-in host tools and kubeadm, a real Docker engine and registry, and the Kubernetes API double.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/hosts/simulated_master.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::SimulatedMaster;

TEST(UpTest, SingleMasterIsInitialisedAndPrintsTheWorkerJoinLine) {
  SimulatedMaster master;
  // ASSERT rather than EXPECT, so a harness that failed to start ends the test at once and prints
  // why().
  ASSERT_TRUE(master.ok()) << master.why();
  RunResult r = master.Up();
  // A non-zero exit stops the test before any output checks, and prints both stdout and stderr.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string addr = master.address();
  EXPECT_NE(r.out.find("Setting up first master ... (maximum wait time 185 seconds)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  corvane join " + master.image() + ":v1.13.5 " + addr + ":6443 --token " +
                       SimulatedMaster::kToken),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Installing flannel and dashboard ...\n"), std::string::npos) << r.out;
  // ends_with makes the success message the last line printed, after the join line and the flannel
  // step.
  EXPECT_TRUE(r.out.ends_with("Your Kubernetes master has initialized successfully!\n")) << r.out;

  // The whole list is compared, so kubeadm runs exactly twice: reset first, then init with the
  // per-address config file.
  EXPECT_EQ(master.CallsOf("kubeadm"),
            (std::vector<std::string>{"kubeadm reset --force",
                                      "kubeadm init --config /usr/local/share/kubeadm/run/kubeadm/kubeadm-config-" +
                                          addr + " --ignore-preflight-errors=all"}));
  const std::vector<std::string> kubectl = master.CallsOf("kubectl");
  // Checking the count first keeps the two indexed reads below in range; apply order is flannel,
  // then dashboard.
  ASSERT_EQ(kubectl.size(), 2u);
  EXPECT_NE(kubectl[0].find("apply -f /usr/local/share/kubeadm/run/kubeadm/configs/flannel-tl.yaml"),
            std::string::npos);
  EXPECT_NE(kubectl[1].find("apply -f /usr/local/share/kubeadm/run/kubeadm/configs/kubernetes-dashboard-self-certs.yaml"),
            std::string::npos);
  // The recorded systemctl actions are compared in order: two reloads come before the kubelet
  // restart and enable.
  EXPECT_EQ(master.tools().State("systemctl.actions"),
            "daemon-reload\ndaemon-reload\nrestart kubelet\nenable kubelet\n");

  // The run directory holds this master's own files; the token-bearing ones are for root alone.
  for (const std::string& name : {std::string("ha.yaml"), "kubeadm-config-" + addr}) {
    const std::string path = master.node().HostPath("/usr/local/share/kubeadm/run/kubeadm/" + name);
    ASSERT_TRUE(fs::exists(path)) << name;
    // Masking with perms::all keeps only the permission bits, so the file mode must be exactly
    // 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_FALSE(master.node().Exists("/usr/local/share/kubeadm/run/kubeadm/keepalived-" + addr));
  // The admin kubeconfig served by the API double must land unchanged in the run's home directory.
  EXPECT_EQ(master.node().ReadFile("/tmp/home/.kube/config"), master.api().AdminKubeconfig());
  EXPECT_EQ(master.node().ReadFile("/var/log/corvane").find("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvane
