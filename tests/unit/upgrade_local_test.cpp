// The local master's upgrade, the health wait and the pod-count gate, through the process seam, the sleep
// seam and the API double; the node's fixed directories are private scratch copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "recovery/sanity.hpp"
#include "upgrade/cluster_upgrade.hpp"
#include "upgrade/health.hpp"
#include "upgrade/local_master.hpp"
#include "upgrade/update_command.hpp"
#include "exec/ssh.hpp"
#include "util/clock.hpp"

namespace corvane::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeAnswer;
using testing::FakeSpawn;
using testing::KubeApiDouble;

// The target package version used by most tests. Its base version 1.13.5 is the one that appears
// in the kubeadm apply command and in the image tags.
constexpr const char* kTarget = "1.13.5-1.0.2";
// The run directory's configs folder. The trailing slash lets file names be appended directly.
constexpr const char* kConfigs = "/usr/local/share/kubeadm/run/kubeadm/configs/";

// Reads the whole file into a string. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture gives each test a private /etc/kubernetes and a tmpfs over /usr/local. It also sets
// up an API double whose admin kubeconfig is written to admin.conf, a process fake, and a clock
// seam that records each pause instead of waiting.
class LocalMasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PrivateEtcKubernetes();  // also gives this process its own mount namespace
    // The mount is made once for the suite, inside the private namespace, so the machine's own
    // /usr/local is not written. A failed mount stops the suite.
    ASSERT_EQ(::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr), 0);
  }

  void SetUp() override {
    // Called again before each test.
    testing::PrivateEtcKubernetes();
    // admin.conf points at the double, so API access through the admin credentials reaches it.
    std::ofstream("/etc/kubernetes/admin.conf") << double_.AdminKubeconfig();
    // The share tree is cleared and rebuilt so that patched manifests or an ha.yaml from an
    // earlier test cannot leak into this one.
    fs::remove_all("/usr/local/share");
    fs::create_directories(kConfigs);
    // The source manifests sit in /usr/local/share/kubeadm. The first test reads the patched
    // copies from kConfigs.
    std::ofstream("/usr/local/share/kubeadm/flannel-tl.yaml")
        << "image: registry.example.test/kubernetes/flannel:v0.10.0\nnetwork: 10.244.0.0/16\n";
    std::ofstream("/usr/local/share/kubeadm/kubernetes-dashboard-self-certs.yaml")
        << "image: registry.example.test/kubernetes/kubernetes-dashboard-amd64:v1.10.1\n";
    // kubeadm-config starts at v1.12.7 with an etcd section and the old registry.
    StoreClusterConfig("v1.12.7");
    // Kubeadm's installed version answers 1.13.5-1.0.2, the same as kTarget.
    spawn_.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
    config_.Nodes = {"198.18.0.2", "198.18.0.3", "198.18.0.4"};
    config_.MyIp = "198.18.0.2";
    config_.Image = "old.example.test";
    config_.ImageVersion = "v1.12.7";
    config_.PodCIDR = "10.10.0.0/16";
    auto api = kube::NewKubeCli();
    // ASSERT so that api_ is only set from a successful result.
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
  }

  void StoreClusterConfig(const std::string& version) { StoreClusterConfig(double_, version); }
  // This static overload writes into any double. The CoreDNS test uses it for a fresh cluster in
  // each case. The status lists one endpoint at 198.18.0.2.
  static void StoreClusterConfig(KubeApiDouble& cluster, const std::string& version) {
    const std::string config = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\nkubernetesVersion: " +
                               version + "\nimageRepository: old.example.test\netcd:\n  local:\n    dataDir: /var/lib/etcd\n";
    const std::string status =
        "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\napiEndpoints:\n"
        "  m1:\n    advertiseAddress: 198.18.0.2\n    bindPort: 6443\n";
    cluster.PutKubeadmConfig(config, status);
  }

  // Adds n Running kube-system pods named prefix0, prefix1 and so on. These are the pods the
  // pod-count gate counts.
  void RunningPods(int n, const std::string& prefix = "pod") {
    for (int i = 0; i < n; ++i) double_.AddPod("kube-system", prefix + std::to_string(i), "Running");
  }

  KubeApiDouble double_;
  FakeSpawn spawn_;
  kube::KubeAPI api_;
  config::ClusterConfig config_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
  // For the fixture's lifetime, each pause is recorded in sleeps_, and on_sleep_ may change the
  // cluster between polls. This member is declared after both of those, so they are built before
  // the lambda can run.
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) {
    sleeps_.push_back(d);
    if (on_sleep_) on_sleep_();
  }};
};

// The kubelet is at 1.12.7-1.0.1 and the images in use are v1.12.7, so the images change and
// kubeadm's control-plane apply runs first.
TEST_F(LocalMasterTest, ChangedImagesUpgradeTheControlPlaneThenPackagesSettingsManifestsAndKubelet) {
  RunningPods(20);
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = upgradeLocalMasterNode(kTarget, "1.12.7-1.0.1", api_, "new.example.test:5000/k8s", config_,
                                     Action{"upgrade"});
  ASSERT_TRUE(st) << st.error().text() << "\n" << console.out();
  std::vector<std::string> ran;
  // Package and catalogue queries are dropped, leaving only the commands that change the node.
  for (const std::string& c : spawn_.commands_ran()) {
    // Package and catalogue look-ups aside.
    if (!c.starts_with("rpm -q") && !c.starts_with("grep ")) ran.push_back(c);
  }
  // The order is: control plane, kubelet and kubectl packages, the kubelet sysconfig with the new
  // registry's pause image, the etcd manifest image, the two addon manifests, then daemon-reload
  // and the kubelet restart.
  EXPECT_EQ(ran,
            (std::vector<std::string>{
                "kubeadm upgrade apply v1.13.5 -y --allow-experimental-upgrades",
                "yum install kubelet-1.13.5-1.0.2.el7 -y",
                "yum install kubectl-1.13.5-1.0.2.el7 -y",
                "sed -i s|KUBELET_EXTRA_ARGS=.*|KUBELET_EXTRA_ARGS=\"--fail-swap-on=false "
                "--pod-infra-container-image=new.example.test:5000/k8s/pause:3.1\"|g /etc/sysconfig/kubelet",
                "sed -i s|image:.*|image: new.example.test:5000/k8s/etcd:3.2.24|g /etc/kubernetes/manifests/etcd.yaml",
                "kubectl --kubeconfig /etc/kubernetes/admin.conf apply -f "
                "/usr/local/share/kubeadm/run/kubeadm/configs/flannel-tl.yaml",
                "kubectl --kubeconfig /etc/kubernetes/admin.conf apply -f "
                "/usr/local/share/kubeadm/run/kubeadm/configs/kubernetes-dashboard-self-certs.yaml",
                "systemctl daemon-reload",
                "systemctl restart kubelet",
            }));
  // There is one 15-second pause and no 5-second poll pauses, because with 20 pods running the
  // health wait passes on its first check.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(15)}));

  // The stored kubeadm configuration now names the new registry and, on the 1.12 to 1.13 step, has no
  // etcd section any more.
  const nlohmann::json cm = double_.ConfigMap("kube-system", "kubeadm-config");
  const std::string stored = cm["data"].value("ClusterConfiguration", "");
  EXPECT_THAT(stored, HasSubstr("imageRepository: new.example.test:5000/k8s"));
  // On the 1.12 to 1.13 step the etcd section is removed from the stored configuration.
  EXPECT_THAT(stored, Not(HasSubstr("etcd")));

  // The cluster configuration is updated in place to the new registry.
  EXPECT_EQ(config_.Image, "new.example.test:5000/k8s");
  // The patched copy has the new registry for the image and the configured pod CIDR for the
  // network.
  EXPECT_EQ(ReadAll(std::string(kConfigs) + "flannel-tl.yaml"),
            "image: new.example.test:5000/k8s/flannel:v0.10.0\nnetwork: 10.10.0.0/16\n");
  EXPECT_THAT(console.out(), HasSubstr("Patching flannel and dashboard\n"
                                       "   Patched /usr/local/share/kubeadm/run/kubeadm/configs/flannel-tl.yaml\n"
                                       "   Patched /usr/local/share/kubeadm/run/kubeadm/configs/"
                                       "kubernetes-dashboard-self-certs.yaml\n"));
  EXPECT_THAT(console.out(), HasSubstr("Waiting for the cluster to become healthy\n.\n"));
}

// Kubelet 1.13.5-1.0.1 moving to 1.13.5-1.0.2 with images in use at v1.13.5 changes only the
// release, so kubeadm upgrade is skipped. The etcd edit exits with status 2, which is printed, and
// the run still ends with the kubelet restart.
TEST_F(LocalMasterTest, UnchangedImagesSkipKubeadmAndAFailingEtcdEditDoesNotStop) {
  RunningPods(20);
  StoreClusterConfig("v1.13.5");
  config_.ImageVersion = "v1.13.5";
  // The answer is registered for the start of the etcd edit command.
  spawn_.On("sed -i s|image:", FakeAnswer{.err = "sed: can't read etcd.yaml", .exit_status = 2});
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = upgradeLocalMasterNode(kTarget, "1.13.5-1.0.1", api_, "reg.test", config_, Action{"update"});
  ASSERT_TRUE(st) << st.error().text();
  // No command of the run, checked one by one, is a kubeadm upgrade.
  for (const std::string& c : spawn_.commands_ran()) EXPECT_THAT(c, Not(HasSubstr("kubeadm upgrade"))) << c;
  EXPECT_THAT(console.out(), HasSubstr("[INFO] Controlplane images did not change in this update. Registry and/or "
                                       "images will not be updated"));
  EXPECT_THAT(console.out(), HasSubstr("Failed to change the etcd image, err: exit status 2"));
  EXPECT_EQ(spawn_.commands_ran().back(), "systemctl restart kubelet");
  // A 1.13 cluster keeps its etcd settings.
  EXPECT_THAT(double_.ConfigMap("kube-system", "kubeadm-config")["data"].value("ClusterConfiguration", ""),
              HasSubstr("etcd"));
}

// Each case makes one step fail. The returned error, the printed line, and the failing command
// being the last one run together show that nothing after a failed step runs.
TEST_F(LocalMasterTest, FailuresStopWithTheirStepsTexts) {
  struct Case {
    std::string fail_prefix;
    std::string error;
    std::string printed;
    std::string last_ran;
  } cases[] = {
      {"sed -i s|KUBELET", "exit status 4", "Failed to change the kubelet sysconfig file, err: exit status 4",
       "sed -i s|KUBELET"},
      {"kubectl", "failed to apply resource. See logs for more details", "", "kubectl"},
      {"systemctl daemon-reload", "exit status 1", "[ERROR] Failed to reload daemon exit status 1\n",
       "systemctl daemon-reload"},
      {"systemctl restart", "exit status 1", "[ERROR] Failed to restart kubelet exit status 1\n", "systemctl restart"},
  };
  // Twenty running pods let the health wait pass in the cases that reach it.
  RunningPods(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_prefix);
    FakeSpawn spawn;
    spawn.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
    // Only the kubelet sysconfig case exits with status 4; the others exit with 1.
    spawn.On(c.fail_prefix, FakeAnswer{.exit_status = c.error == "exit status 4" ? 4 : 1});
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Status st = upgradeLocalMasterNode(kTarget, "1.12.7-1.0.1", api_, "reg.test", config_, Action{"upgrade"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The kubectl case expects an empty printed string, which any output contains.
    EXPECT_THAT(console.out(), HasSubstr(c.printed));
    EXPECT_TRUE(spawn.commands_ran().back().starts_with(c.last_ran)) << spawn.commands_ran().back();
  }

  // The cluster does not come back: the health wait gives up and the message names the action.
  FakeSpawn spawn;
  spawn.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
  // A Pending pod does not count as running.
  double_.AddPod("kube-system", "stuck", "Pending");
  KubeApiDouble few;  // a cluster with no running pods at all
  // Because the pod count prefers admin-orig.conf, it reads this empty cluster. The count stays at
  // 0 and the health wait gives up.
  std::ofstream("/etc/kubernetes/admin-orig.conf") << few.AdminKubeconfig();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = upgradeLocalMasterNode(kTarget, "1.12.7-1.0.1", api_, "reg.test", config_, Action{"update"});
  // The file is removed straight away, so later checks read admin.conf again.
  fs::remove("/etc/kubernetes/admin-orig.conf");
  ASSERT_FALSE(st);
  // The message uses the "update" form of the action.
  EXPECT_THAT(console.out(), HasSubstr("Cluster is not healthy after first control plane node update. Please try again\n"));
}

// With more than one master the gate wants 20 pods and 17 run. Checks one to three see 17, and the
// third pause adds 3 pods. The fourth check sees 20, which gives four dots and three 5-second
// pauses.
TEST_F(LocalMasterTest, HealthWaitPollsEveryFiveSecondsUntilEnoughPodsRun) {
  RunningPods(17);
  config_.SingleMaster = false;
  int pauses = 0;
  on_sleep_ = [&] {
    if (++pauses == 3) RunningPods(3, "late");
  };
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = waitUntilClusterIsHealthy(config_);
  ASSERT_TRUE(st) << st.error().text();
  // One dot is printed per check, and a newline follows the last one.
  EXPECT_EQ(console.out(), "Waiting for the cluster to become healthy\n....\n");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(5)));
  // Each failed check logs the shortfall with the expected count.
  EXPECT_THAT(log.text(), HasSubstr("Current pods count 17 (expected 20)"));
}

// A single master needs 8 running pods. Seven run, and the Succeeded and Pending pods do not
// count. There are 30 checks with 29 pauses between them and none after the last. The error adds
// the attempt count to the last gate message.
TEST_F(LocalMasterTest, HealthWaitGivesUpAfterThirtyChecks) {
  RunningPods(7);
  double_.AddPod("kube-system", "done", "Succeeded");
  double_.AddPod("kube-system", "waiting", "Pending");
  config_.SingleMaster = true;
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = waitUntilClusterIsHealthy(config_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "[ERROR] Failed after 30 attempts, last error: Current pods count 7 (expected 8) ... please wait until "
            "all pods are in Running state");
  EXPECT_EQ(console.out(), "Waiting for the cluster to become healthy\n" + std::string(30, '.') + "\n");
  EXPECT_EQ(sleeps_.size(), 29u);
}

TEST_F(LocalMasterTest, PodCountPrefersTheOriginalAdminCredentialsAndThresholdsDependOnMasters) {
  RunningPods(8);
  // With no admin-orig.conf the count comes from the admin.conf double: 8 running pods.
  auto n = recovery::GetNumRunningPods();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 8);
  config::ClusterConfig single;
  single.SingleMaster = true;
  // A default configuration needs 20 pods, as the refusal text shows.
  config::ClusterConfig three;
  olog::ScopedLogCapture log;
  EXPECT_TRUE(recovery::CheckSanity(single));
  Status refused = recovery::CheckSanity(three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Current pods count 8 (expected 20) ... please wait until all pods are in Running state");

  KubeApiDouble other;
  for (int i = 0; i < 20; ++i) other.AddPod("kube-system", "p" + std::to_string(i), "Running");
  // Once admin-orig.conf names a cluster with 20 running pods, the same check passes, so that file
  // is read in preference to admin.conf.
  std::ofstream("/etc/kubernetes/admin-orig.conf") << other.AdminKubeconfig();
  EXPECT_TRUE(recovery::CheckSanity(three));
  fs::remove("/etc/kubernetes/admin-orig.conf");
}

// ha.yaml in the run directory for a three-master cluster on test addresses (none is this machine's).
void WriteRecord() {
  // The vip, three nodes, image, version, key path and user of a three-master cluster, written
  // into the run directory.
  std::ofstream("/usr/local/share/kubeadm/run/kubeadm/ha.yaml")
      << "clusters:\n- name: test\n  vip: 198.18.0.100\n  nodes: [\"198.18.0.2\", \"198.18.0.3\", \"198.18.0.4\"]\n"
         "  image: old.example.test\n  k8sversion: v1.12.7\n  private_key: /nonexistent/key\n  user: root\n";
}

// Each case fails before any command runs or any ConfigMap is written. final is true for the two
// version refusals and false for the pod gate and the registry check.
TEST_F(LocalMasterTest, ClusterUpgradeStopsBeforeAnyChange) {
  WriteRecord();
  struct Case {
    std::string name;
    std::string kubelet;
    int running;
    std::string registry;
    std::string error;
    bool final;
  } cases[] = {
      {"same version", kTarget, 20, "", "Cluster already upgraded", true},
      {"kubeadm older", "1.14.3-1.0.0", 20, "", "Kubeadm has lower version than kubelet, upgrade not possible", true},
      {"too few pods", "1.12.7-1.0.1", 19, "",
       "Current pods count 19 (expected 20) ... please wait until all pods are in Running state", false},
      {"unsafe registry", "1.12.7-1.0.1", 20, "reg.test/k8s|e reboot", "invalid registry \"reg.test/k8s|e reboot\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubeApiDouble cluster;
    for (int i = 0; i < c.running; ++i) cluster.AddPod("kube-system", "p" + std::to_string(i), "Running");
    // admin.conf is rewritten for each case, so the pod count reads that case's cluster.
    std::ofstream("/etc/kubernetes/admin.conf") << cluster.AdminKubeconfig();
    FakeSpawn spawn;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    UpgradeResult r = upgradeHACluster(c.kubelet, kTarget, c.registry, Action{"upgrade"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.text(), c.error);
    EXPECT_EQ(r.error().final, c.final);
    // Both versions are printed before any check can fail.
    EXPECT_THAT(console.out(), HasSubstr("Kubeadm version: 1.13.5-1.0.2 Kubelet version: " + c.kubelet + "\n"));
    // front() in the message is evaluated only on failure, which is when the list has an entry.
    EXPECT_TRUE(spawn.commands_ran().empty()) << spawn.commands_ran().front();
    EXPECT_TRUE(cluster.ConfigMapWrites().empty());
  }
}

// One master reached as a remote node (no address of this machine is listed), so its kube-proxy pull
// goes through the remote seam; every local program through the process seam.
void WriteSingleMasterRecord() {
  // A single node, with no vip, key or user.
  std::ofstream("/usr/local/share/kubeadm/run/kubeadm/ha.yaml")
      << "clusters:\n- name: test\n  nodes: [\"198.18.0.2\"]\n  image: old.example.test\n  k8sversion: v1.12.7\n";
}

TEST_F(LocalMasterTest, WholeCommandOnASingleMasterEndsWithTheWorkerInstructions) {
  WriteSingleMasterRecord();
  RunningPods(8);
  // The build suffix is dropped from the printed cluster version.
  double_.SetVersion("v1.12.7+build");
  // The node is labelled as a master, and its internal address is the record's only node.
  double_.AddNode({.name = "m1", .labels = {{"node-role.kubernetes.io/master", ""}}, .addresses = {{"InternalIP", "198.18.0.2"}}});
  spawn_.On("rpm -q kubelet", FakeAnswer{.out = "kubelet-1.12.7-1.0.1.el7.x86_64\n"});
  spawn_.On("rpm -q corvane", FakeAnswer{.out = "corvane-2.1.0-3.el7.x86_64\n"});
  std::vector<std::string> remote;
  // Instead of connecting, the seam records address:22 and the command, and returns empty output.
  exec::ScopedRemoteSeam seam(exec::RemoteSeam{
      .exec = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
        remote.push_back(std::string(address) + " " + std::string(command));
        return exec::RemoteOutput{};
      }});
  std::istringstream yes("y\n");
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Status st = handleUpdate({"upgrade", "--registry=new.example.test/k8s"}, yes);
  ASSERT_TRUE(st) << st.error().text() << "\n" << console.out();
  // The only remote call pulls kube-proxy at the base target version from the new registry on the
  // master.
  EXPECT_EQ(remote, (std::vector<std::string>{"198.18.0.2:22 /usr/bin/corvane docker trypull new.example.test/k8s "
                                              "/kube-proxy:v1.13.5"}));
  const std::vector<std::string>& ran = spawn_.commands_ran();
  ASSERT_GE(ran.size(), 2u);
  // The kubelet restart is next to last, and the CoreDNS patch is the last command run.
  EXPECT_EQ(ran[ran.size() - 2], "systemctl restart kubelet");
  EXPECT_THAT(ran.back(), HasSubstr("patch deploy coredns -n kube-system"));
  EXPECT_THAT(ran.back(), HasSubstr("new.example.test/k8s/coredns:1.3.1"));
  const std::string out = console.out();
  EXPECT_THAT(out, HasSubstr("[WARNING] This action will upgrade this cluster to the latest version(1.13.5).\n"));
  EXPECT_THAT(out, HasSubstr("Kubernetes Cluster Version: v1.12.7\n"));
  EXPECT_THAT(out, HasSubstr("Kubeadm version: 1.13.5-1.0.2 Kubelet version: 1.12.7-1.0.1\n"));
  EXPECT_THAT(out, HasSubstr("Checking repo access\n"));
  // With only one master, nothing is printed about remote master nodes.
  EXPECT_THAT(out, Not(HasSubstr("remote master nodes")));
  EXPECT_THAT(out, HasSubstr("The cluster has been upgraded successfully\nPlease upgrade the worker nodes"));
  // The worker instructions name the corvane package version that rpm reported.
  EXPECT_THAT(out, HasSubstr("corvane-2.1.0-3.el7\n"));
}

// The last step points CoreDNS at the registry. A cluster set up with kube-dns has no CoreDNS deployment,
// and kubectl answers the patch as it does for any missing deployment.
TEST_F(LocalMasterTest, CoreDnsIsPatchedUnlessTheClusterRunsKubeDns) {
  // Each case builds its own cluster from the single-master record and points admin.conf at it.
  WriteSingleMasterRecord();
  const std::string patch = "kubectl --kubeconfig /etc/kubernetes/admin.conf patch deploy coredns -n kube-system";
  const std::string skipped =
      "\n[INFO] This cluster runs kube-dns, not CoreDNS: the CoreDNS image patch is skipped\n";
  struct Case {
    std::string name;
    std::vector<std::string> deployments;  // in kube-system
    bool patched;
    std::string error;
  } cases[] = {
      {"kube-dns", {"kube-dns", "kubernetes-dashboard"}, false, ""},
      {"CoreDNS", {"coredns", "kubernetes-dashboard"}, true, ""},
      {"both, as while kubeadm replaces kube-dns", {"kube-dns", "coredns"}, true, ""},
      // Nothing tells what the cluster runs: the patch is tried, and fails as before.
      {"no DNS deployment", {}, true, "See logs for more details. exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubeApiDouble cluster;
    StoreClusterConfig(cluster, "v1.12.7");
    for (int i = 0; i < 8; ++i) cluster.AddPod("kube-system", "p" + std::to_string(i), "Running");
    cluster.SetVersion("v1.12.7+build");
    cluster.AddNode(
        {.name = "m1", .labels = {{"node-role.kubernetes.io/master", ""}}, .addresses = {{"InternalIP", "198.18.0.2"}}});
    for (const std::string& d : c.deployments) cluster.AddDeployment("kube-system", d);
    // A kube-dns deployment in kube-public must not be taken as the cluster's DNS.
    cluster.AddDeployment("kube-public", "kube-dns");  // another namespace never counts
    std::ofstream("/etc/kubernetes/admin.conf") << cluster.AdminKubeconfig();

    FakeSpawn spawn;
    spawn.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
    // Without a coredns deployment, the patch is answered with kubectl's NotFound error and exit
    // status 1.
    const bool has_coredns = std::ranges::find(c.deployments, "coredns") != c.deployments.end();
    if (!has_coredns) {
      spawn.On(patch, FakeAnswer{.err = "Error from server (NotFound): deployments.extensions \"coredns\" not found\n",
                                 .exit_status = 1});
    }
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [](const exec::SshConfig&, std::string_view, std::string_view) { return exec::RemoteOutput{}; }});
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    // The registry new.example.test/k8s leads to the coredns:1.3.1 image in the patch.
    UpgradeResult r = upgradeHACluster("1.12.7-1.0.1", kTarget, "new.example.test/k8s", Action{"upgrade"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().error.text() << "\n" << console.out();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error.text(), c.error);
    }
    const std::vector<std::string>& ran = spawn.commands_ran();
    ASSERT_FALSE(ran.empty());
    if (c.patched) {
      EXPECT_THAT(ran.back(), HasSubstr(patch + " -p "));
      EXPECT_THAT(ran.back(), HasSubstr("new.example.test/k8s/coredns:1.3.1"));
      // When the patch runs, nothing is printed about kube-dns.
      EXPECT_THAT(console.out(), Not(HasSubstr("kube-dns")));
    } else {
      // Everything else was done: the kubelet restart of the last step but one ends the run.
      EXPECT_EQ(ran.back(), "systemctl restart kubelet");
      // When the patch is skipped, no command run contains " patch ".
      for (const std::string& command : ran) EXPECT_THAT(command, Not(HasSubstr(" patch "))) << command;
      EXPECT_THAT(console.out(), HasSubstr(skipped));
    }
  }
}

TEST_F(LocalMasterTest, CommandErrorsAreWrappedUnlessFinal) {
  RunningPods(20);
  // The build suffix on the server version matches the other tests.
  double_.SetVersion("v1.12.7+build");
  struct Case {
    std::vector<std::string> words;
    std::string kubelet;
    std::string error;
  } cases[] = {
      // Two words after the action word are ignored; the local kubelet is already at the target.
      {{"update", "--registry=a", "extra"}, "kubelet-1.13.5-1.0.2.el7.x86_64\n", "Cluster already upgraded"},
      // No cluster record in the run directory.
      {{"update"}, "kubelet-1.12.7-1.0.1.el7.x86_64\n",
       "Failed to update the cluster, please try again! stat /usr/local/share/kubeadm/run/kubeadm/ha.yaml: No such "
       "file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The record is removed before each case, so the second case finds none.
    fs::remove("/usr/local/share/kubeadm/run/kubeadm/ha.yaml");
    // Each case registers its own kubelet answer on the fixture's fake.
    spawn_.On("rpm -q kubelet", FakeAnswer{.out = c.kubelet});
    spawn_.On("rpm -q corvane", FakeAnswer{.out = "corvane-2.1.0-3.el7.x86_64\n"});
    std::istringstream yes("y\n");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Status st = handleUpdate(c.words, yes);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr(c.error));
    // Neither failure prints the usage, so the extra word is not treated as a bad option.
    EXPECT_THAT(console.out(), Not(HasSubstr("Usage")));
  }
}

}  // namespace
}  // namespace corvane::upgrade
