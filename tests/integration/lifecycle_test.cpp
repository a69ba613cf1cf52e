// The real binary tearing a node down and joining a worker: `down` inside a lab host's network namespace
// (real interfaces and routes, real /sbin/ip) and a sandbox's mount namespace, and `join` against a real
// Docker engine and registry, with stand-in kubeadm and host tools.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/file_checks.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"

namespace corvane {
namespace {

using corvane::testing::Slurp;
using corvane::testing::ModeOf;

using testing::DockerEngine;
using testing::HostTools;
using testing::NetworkLab;
using testing::Registry;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;

// Each expected output in the down tests starts with this banner, so changing its text breaks
// every exact comparison there.
const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";
// These are the directories a successful teardown must remove and a failed or unconfirmed one must
// leave alone. The last is the run directory, while its parent /usr/local/share/kubeadm is checked
// to survive.
const std::vector<std::string> kStateDirs = {"/var/lib/cni", "/var/lib/etcd", "/etc/kubernetes",
                                             "/usr/local/share/kubeadm/run/kubeadm"};

// Keeps, in recorded order, the calls made to one tool, matching either the bare name or the name
// followed by a space. So "kubeadm" matches "kubeadm reset --force" but not a tool whose name only
// begins with "kubeadm".
std::vector<std::string> CallsOf(const std::vector<std::string>& calls, std::string_view tool) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c == tool || c.starts_with(std::string(tool) + " ")) out.push_back(c);
  }
  return out;
}

// Whether a path exists as the product sees it (inside the sandbox's mounts).
bool OnNode(const Sandbox& box, const std::string& path) { return box.RunCommand({"test", "-e", path}).status == 0; }

// Only standard output is returned and the exit status is dropped, so a failed listing reads as an
// empty string for the checks that follow.
std::string Capture(const Sandbox& box, const std::vector<std::string>& argv) { return box.RunCommand(argv).out; }

// Puts one file under each of kStateDirs, plus a keepalived configuration outside them that a
// teardown must keep.
void SeedClusterState(const Sandbox& box) {
  box.WriteFile("/var/lib/cni/networks/cbr0/last_reserved_ip.0", "10.244.1.2");
  box.WriteFile("/var/lib/etcd/member/snap/db", "data");
  box.WriteFile("/etc/kubernetes/admin.conf", "apiVersion: v1\n", 0600);
  box.WriteFile("/usr/local/share/kubeadm/run/kubeadm/kubeadm-init.yaml", "kind: InitConfiguration\n");
  box.WriteFile("/etc/keepalived/keepalived.conf", "vrrp_instance VI_1 {}\n");
}

// The lab host is shared by all three cases, while each case gets a fresh sandbox, so the call
// record and the seeded files never carry over from one case to the next.
TEST(DownTest, SkipTearsDownInterfacesRouteAndStateInsideALabHost) {
  NetworkLab lab(1);
  const std::string vip = lab.spare(0);
  struct Case {
    std::string name;
    bool record;             // the run directory holds the cluster description
    std::string reset_body;  // the stand-in kubeadm
    int status;
  } cases[] = {
      {"with ha.yaml", true, "exit 0", 0},
      {"without ha.yaml", false, "exit 0", 0},
      {"failed reset", true, "echo 'reset failed' >&2; exit 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.AddStandIn("kubeadm", c.reset_body);
    SeedClusterState(box);
    if (c.record) {
      box.WriteFile("/usr/local/share/kubeadm/run/kubeadm/ha.yaml",
                    "clusters:\n- name: lab\n  vip: " + vip + "\n  nodes:\n  - " + lab.addr(0) + "\n");
    }
    // The interfaces as the pod network and IPVS leave them (this machine has no dummy links).
    for (const std::vector<std::string>& link : std::vector<std::vector<std::string>>{
             {"cni0", "type", "bridge"}, {"flannel.1", "type", "vxlan", "id", "1", "dstport", "8472"},
             {"kube-ipvs0", "type", "ifb"}}) {
      // Appends each link spec to the command, e.g. "ip link add cni0 type bridge".
      std::vector<std::string> argv = {"ip", "link", "add"};
      argv.insert(argv.end(), link.begin(), link.end());
      // ip link add fails if the name already exists in the host, so every case but the last must
      // leave no links behind. The failed-reset case keeps its links, which is why it comes last.
      ASSERT_EQ(testing::RunQuiet(lab.InHost(0, argv)), 0);
    }
    // "replace" rather than "add", so a route left in place by an earlier case doesn't make this
    // step fail.
    ASSERT_EQ(testing::RunQuiet(lab.InHost(0, {"ip", "route", "replace", vip, "dev", "eth0"})), 0);

    // Without --skip the command first asks for confirmation, as
    // InteractiveDownChangesNothingUnlessConfirmed shows.
    RunResult r = box.RunCommand(lab.InHost(0, {CORVANE_BINARY, "down", "--skip"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Reset runs exactly once in all three cases, even without ha.yaml or when it fails. Because
    // the failed case removes nothing, reset comes before any interface or directory removal.
    EXPECT_EQ(CallsOf(box.Calls(), "kubeadm"), std::vector<std::string>{"kubeadm reset --force"});

    const std::string links = Capture(box, lab.InHost(0, {"ip", "-o", "link", "show"}));
    const std::string routes = Capture(box, lab.InHost(0, {"ip", "route", "show"}));
    // eth0 must survive, which shows that only the named interfaces are removed.
    ASSERT_NE(links.find("eth0"), std::string::npos) << links;
    if (c.status != 0) {
      // kWarning already ends in a newline, so the output is the banner, one empty line, then the
      // error line; nothing was removed after the failed reset.
      EXPECT_EQ(r.out, kWarning + "\n[ERROR] exit status 1\n");
      EXPECT_NE(links.find("cni0"), std::string::npos);
      EXPECT_NE(routes.find(vip), std::string::npos);
      for (const std::string& d : kStateDirs) EXPECT_TRUE(OnNode(box, d)) << d;
      continue;
    }
    // This line sits between the interface and directory lines only when ha.yaml exists, so the
    // description is read after the interfaces go and before the directories do.
    const std::string reading =
        c.record ? "Reading configuration file /usr/local/share/kubeadm/run/kubeadm/ha.yaml ...\n" : "";
    EXPECT_EQ(r.out, kWarning +
                         "[INFO] Removing interface cni0\n[INFO] Removing interface flannel.1\n"
                         "[INFO] Removing interface kube-ipvs0\n" + reading +
                         "[INFO] Removing directory /var/lib/cni\n[INFO] Removing directory /var/lib/etcd\n"
                         "[INFO] Removing directory /etc/kubernetes\n"
                         "[INFO] Removing directory /usr/local/share/kubeadm/run/kubeadm/\n");
    EXPECT_EQ(links.find("cni0"), std::string::npos) << links;
    EXPECT_EQ(links.find("flannel.1"), std::string::npos) << links;
    EXPECT_EQ(links.find("kube-ipvs0"), std::string::npos) << links;
    // The route goes only when the cluster description names the virtual IP.
    EXPECT_EQ(routes.find(vip) != std::string::npos, !c.record) << routes;
    for (const std::string& d : kStateDirs) EXPECT_FALSE(OnNode(box, d)) << d;
    // Removal stops at the run directory, and the keepalived file, which lies outside kStateDirs,
    // stays.
    EXPECT_TRUE(OnNode(box, "/usr/local/share/kubeadm"));
    EXPECT_TRUE(OnNode(box, "/etc/keepalived/keepalived.conf"));

    // A second teardown finds nothing to remove.
    RunResult again = box.RunCommand(lab.InHost(0, {CORVANE_BINARY, "down", "--skip"}));
    // A repeat run still exits 0 and prints no interface removals.
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.find("Removing interface"), std::string::npos) << again.out;
    if (!c.record) {
      // Neither run removed the route without ha.yaml, so this delete succeeding also proves it
      // was still there. Deleting it by hand leaves the shared host as the next case expects.
      EXPECT_EQ(testing::RunQuiet(lab.InHost(0, {"ip", "route", "del", vip})), 0);
    }
  }
}

// Every answer given here, even "Y", cancels the command. Empty input instead ends in an EOF error
// with status 1.
TEST(DownTest, InteractiveDownChangesNothingUnlessConfirmed) {
  struct Case {
    std::string stdin_text;
    int status;
    std::string tail;
  } cases[] = {
      {"n\n", 0, "Canceled\n"},
      {"Y\n", 0, "Canceled\n"},
      {"\n", 0, "Canceled\n"},
      {"", 1, "\n[ERROR] EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdin_text);
    Sandbox box;
    box.AddStandIn("kubeadm", "exit 0");
    SeedClusterState(box);
    RunResult r = box.Run({"down"}, RunOptions{.stdin_text = c.stdin_text});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, kWarning +
                         "[WARNING] This operation will clean up all kubernetes installations on this node\n"
                         "press [y] to continue ...\n" +
                         c.tail);
    // No tool runs at all, so even kubeadm reset waits for the confirmation.
    EXPECT_TRUE(box.Calls().empty());
    for (const std::string& d : kStateDirs) EXPECT_TRUE(OnNode(box, d)) << d;
  }
}

// Engine, registry and lab are shared by the whole suite: created once in SetUpTestSuite and
// deleted in TearDownTestSuite.
class JoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new DockerEngine();
    registry_ = new Registry();
    lab_ = new NetworkLab(1);
    // If either service failed to start, no images are seeded. The early return still leaves the
    // objects for TearDownTestSuite to delete, and each test's SetUp reports the failure.
    if (!engine_->ok() || !registry_->ok()) return;
    // The pause image the client probes the registry with, and the kube-proxy image of the release.
    for (std::string path : {"/k8s/pause:3.1", "/k8s/kube-proxy:v1.13.5"}) {
      const std::string ref = registry_->address() + path;
      // A failed ASSERT returns from this static function, leaving the later images unpushed.
      ASSERT_TRUE(engine_->ImportImage(ref));
      auto pushed = engine_->Docker({"push", ref});
      ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
      ASSERT_EQ(engine_->Docker({"rmi", ref}).status, 0);
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete registry_;
    delete engine_;
  }
  void SetUp() override {
    // When the shared engine is down, each test stops here and prints the engine's startup log.
    ASSERT_TRUE(engine_->ok()) << "dockerd did not start:\n" << engine_->StartupLog();
    ASSERT_TRUE(registry_->ok()) << registry_->StartupLog();
  }

  // A healthy worker with the installed templates, the kubelet package's drop-in directory, leftovers of
  // an earlier installation, and a stand-in kubeadm that answers a join.
  void PrepareNode(const Sandbox& box, const HostTools& tools) {
    tools.Healthy();
    for (const char* name : {"20-pod-infra-image.conf", "kubelet-sysconfig"}) {
      box.WriteFile(std::string("/usr/local/share/kubeadm/corvane/") + name,
                    Slurp(std::string(CORVANE_SOURCE_DIR) + "/share/corvane/" + name));
    }
    box.WriteFile("/etc/systemd/system/kubelet.service.d/10-kubeadm.conf", "[Service]\n");
    // A leftover of an earlier installation: a successful join removes it, while a failed image
    // pull leaves it in place.
    box.WriteFile("/etc/kubernetes/kubelet.conf", "old cluster\n", 0600);
    // Prints the two success lines only for join; reset and any other call exit 0 silently.
    box.AddStandIn("kubeadm",
                   "if [ \"$1\" = join ]; then echo 'This node has joined the cluster:'; "
                   "echo '* Certificate signing request was sent to apiserver'; fi; exit 0");
  }
  // The reference is "<registry>/k8s:<tag>"; the tests expect kube-proxy to be pulled from it with
  // that tag.
  RunResult Join(const Sandbox& box, const std::string& reference) {
    // Inside a lab host, so the teardown's interface listing sees only that host; the engine is reached
    // through its socket and pulls from the registry on the machine's loopback.
    return box.RunCommand(lab_->InHost(0, {CORVANE_BINARY, "join", reference, lab_->addr(0) + ":6443", "IPVS", "--token",
                                           "abcdef.0123456789abcdef", "--discovery-token-ca-cert-hash", "sha256:0f1e"}),
                          RunOptions{.env = {{"DOCKER_HOST", engine_->host()}, {"DOCKER_CONFIG", "/tmp/none"}},
                                     .timeout_seconds = 300});
  }

  // These are null until SetUpTestSuite assigns them, and SetUp dereferences them in every test.
  static DockerEngine* engine_;
  static Registry* registry_;
  static NetworkLab* lab_;
};
DockerEngine* JoinTest::engine_ = nullptr;
Registry* JoinTest::registry_ = nullptr;
NetworkLab* JoinTest::lab_ = nullptr;

TEST_F(JoinTest, JoinInstallsTheRegistrySettingAndRunsKubeadm) {
  // The join reference is this plus ":v1.13.5", and the rendered kubelet setting must name
  // image/pause:3.1.
  const std::string image = registry_->address() + "/k8s";
  const std::string pause_line = "--pod-infra-container-image=" + image + "/pause:3.1";
  struct Case {
    bool sysconfig;  // the node has /etc/sysconfig/kubelet
    // Where the rendered setting lands, and the permission bits it must have there.
    std::string installed;
    unsigned mode;
  } cases[] = {
      {false, "/etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf", 0644},
      {true, "/etc/sysconfig/kubelet", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    Sandbox box;
    HostTools tools(box);
    PrepareNode(box, tools);
    // Having /etc/sysconfig/kubelet switches the install target from the drop-in directory to that
    // file.
    if (c.sysconfig) box.WriteFile("/etc/sysconfig/kubelet", "KUBELET_EXTRA_ARGS=\n");

    RunResult r = Join(box, image + ":v1.13.5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One substring, so the environment check, the pull and the cleanup must appear consecutively
    // in this order.
    EXPECT_NE(r.out.find("Checking env ...\nTrying to pull image kube-proxy v1.13.5 from " + image +
                         "\nCleaning up ...\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "This node has joined the cluster:\n* Certificate signing request was sent to apiserver\n"))
        << r.out;
    // Reset comes before join. The join gets the address, token and hash plus
    // --ignore-preflight-errors=all, but not the proxy mode.
    EXPECT_EQ(CallsOf(box.Calls(), "kubeadm"),
              (std::vector<std::string>{"kubeadm reset --force",
                                        "kubeadm join " + lab_->addr(0) + ":6443 --token abcdef.0123456789abcdef "
                                        "--discovery-token-ca-cert-hash sha256:0f1e --ignore-preflight-errors=all"}));
    // IPVS reached the check suite.
    EXPECT_EQ(CallsOf(tools.Calls(), "lsmod").size(), 1u);
    // The exact sequence expected: two reloads, then restart, then enable.
    EXPECT_EQ(tools.State("systemctl.actions"),
              "daemon-reload\ndaemon-reload\nrestart kubelet\nenable kubelet\n");

    EXPECT_EQ(ModeOf(box.HostPath(c.installed)), c.mode);
    EXPECT_NE(box.ReadFile(c.installed).find(pause_line), std::string::npos) << box.ReadFile(c.installed);
    // The rendered copy stays in the run directory; the old installation is gone.
    EXPECT_TRUE(OnNode(box, "/usr/local/share/kubeadm/run/kubeadm/" +
                                std::string(c.sysconfig ? "kubelet-sysconfig" : "20-pod-infra-image.conf")));
    EXPECT_FALSE(OnNode(box, "/etc/kubernetes/kubelet.conf"));
    EXPECT_TRUE(OnNode(box, "/etc/kubernetes/manifests"));
    // The token's part after the dot must never reach the log file.
    EXPECT_EQ(box.ReadFile("/var/log/corvane").find("0123456789abcdef"), std::string::npos);
  }
}

// v1.99.0 was never pushed, so the pull fails; every check after that confirms the node was left
// untouched.
TEST_F(JoinTest, MissingKubeProxyImageFailsBeforeTheNodeChanges) {
  Sandbox box;
  HostTools tools(box);
  PrepareNode(box, tools);
  RunResult r = Join(box, registry_->address() + "/k8s:v1.99.0");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Trying to pull image kube-proxy v1.99.0 from " + registry_->address() + "/k8s\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n[ERROR] "), std::string::npos) << r.out;
  // No cleanup line, because the failure comes before teardown begins.
  EXPECT_EQ(r.out.find("Cleaning up"), std::string::npos) << r.out;
  EXPECT_TRUE(CallsOf(box.Calls(), "kubeadm").empty());
  EXPECT_EQ(tools.State("systemctl.actions"), "");
  EXPECT_TRUE(OnNode(box, "/etc/kubernetes/kubelet.conf"));
  EXPECT_FALSE(OnNode(box, "/etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf"));
  EXPECT_FALSE(OnNode(box, "/usr/local/share/kubeadm/run/kubeadm"));
}

TEST_F(JoinTest, FailedKubeadmJoinShowsItsOutputWithTheTokenSecretHidden) {
  Sandbox box;
  HostTools tools(box);
  PrepareNode(box, tools);
  // Reset still exits 0. For join, $4 is the token that follows --token, and it is echoed on
  // stderr.
  box.AddStandIn("kubeadm",
                 "[ \"$1\" = join ] || exit 0; echo 'discovery failed'; echo \"bad token $4\" >&2; exit 1");
  RunResult r = Join(box, registry_->address() + "/k8s:v1.13.5");
  EXPECT_EQ(r.status, 1);
  // Stdout and stderr are shown bracketed, then the exit status. The token
  // "abcdef.0123456789abcdef" appears only as "abcdef", the part before the dot.
  EXPECT_NE(r.out.find("[ERROR] [discovery failed] [bad token abcdef] exit status 1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n[ERROR] exit status 1\n")) << r.out;
  EXPECT_EQ(r.out.find("0123456789abcdef"), std::string::npos) << r.out;
  // The node was torn down and has the registry setting; the manifests directory is not made.
  EXPECT_TRUE(OnNode(box, "/etc/systemd/system/kubelet.service.d/20-pod-infra-image.conf"));
  // Unlike in the successful join, the manifests directory is missing, so it is made only after
  // kubeadm join succeeds.
  EXPECT_FALSE(OnNode(box, "/etc/kubernetes/manifests"));
}

}  // namespace
}  // namespace corvane
