/*
 * Tests reading and rewriting the kubeadm-config config map in kube-system. Each test starts from
 * a v1alpha3 ClusterConfiguration, a ClusterStatus with endpoints for m1 and for a master named
 * gone that has no node, a kubelet certificate naming this node m1, and three nodes in the API
 * double. A faked "rpm -q kubeadm" answer gives the installed kubeadm version, which decides
 * whether both rewritten documents are written as v1alpha3 or v1beta1. A rewrite must replace the
 * stored object with a fresh one holding just the two documents. It must also keep unknown fields
 * and scalar types, update endpoints from the master nodes, and write nothing on failure.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "kube/kubeadm_config.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
namespace {

using testing::FakeSpawn;
using testing::KubeApiDouble;

// unknownField is not a kubeadm field, and a rewrite must carry it through; the SAN is checked to
// move under apiServer.certSANs in v1beta1.
constexpr const char* kClusterConfig = R"(apiVersion: kubeadm.k8s.io/v1alpha3
kind: ClusterConfiguration
kubernetesVersion: v1.12.7
imageRepository: old.example.test
apiServerCertSANs:
- 10.0.0.100
etcd:
  local:
    dataDir: /var/lib/etcd
unknownField: survives
)";

// gone has no node behind it, and rewrites keep its entry as recorded.
constexpr const char* kClusterStatus = R"(apiVersion: kubeadm.k8s.io/v1alpha3
kind: ClusterStatus
apiEndpoints:
  m1:
    advertiseAddress: 10.0.0.1
    bindPort: 6443
  gone:
    advertiseAddress: 10.0.0.9
    bindPort: 6443
)";

class KubeadmConfigMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrivateEtcKubernetes(); }

  void SetUp() override {
    testing::PrivateEtcKubernetes();
    // This node is m1: the kubelet's client certificate names it.
    const testing::CertKey kubelet = testing::IssueCert(
        double_.ca(), {.common_name = "system:node:m1", .organizations = {"system:nodes"}});
    std::ofstream("/etc/kubernetes/kubelet.conf") << double_.Kubeconfig(kubelet, double_.ca().cert_pem);
    std::ofstream("/etc/kubernetes/admin.conf") << double_.AdminKubeconfig();
    StoreConfigMap(kClusterConfig, kClusterStatus);
    double_.AddNode({.name = "m1",
                     .labels = {{"node-role.kubernetes.io/master", ""}},
                     .addresses = {{"InternalIP", "10.0.0.1"}, {"Hostname", "m1"}}});
    double_.AddNode({.name = "w1", .addresses = {{"InternalIP", "10.0.0.7"}}});
    double_.AddNode({.name = "m2",
                     .labels = {{"node-role.kubernetes.io/master", ""}},
                     .addresses = {{"InternalIP", "10.0.0.5"}, {"ExternalIP", "198.18.0.2"}, {"InternalIP", "10.0.0.2"}}});
    auto api = NewKubeCli();
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
  }

  void StoreConfigMap(const std::string& config, const std::string& status) {
    // Extra, the resource version and the stale label are there to show that a rewrite drops them;
    // an empty text leaves its key out, which tests an absent document.
    nlohmann::json data = {{"Extra", "dropped on rewrite"}};
    if (!config.empty()) data["ClusterConfiguration"] = config;
    if (!status.empty()) data["ClusterStatus"] = status;
    double_.PutConfigMap({{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata",
                           {{"name", "kubeadm-config"},
                            {"namespace", "kube-system"},
                            {"resourceVersion", "41"},
                            {"labels", {{"stale", "label"}}}}},
                          {"data", data}});
  }

  // Every later rpm query gets this answer, so a test can change the installed version between
  // calls.
  void InstalledKubeadm(const std::string& rpm_answer) { spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = rpm_answer}); }

  // The one config map written, as its two decoded documents.
  std::pair<YAML::Node, YAML::Node> OnlyWrite() {
    // Expects exactly one write in the test; metadata holding only name and namespace shows a new
    // object rather than an edit of the stored one.
    auto writes = double_.ConfigMapWrites();
    EXPECT_EQ(writes.size(), 1u);
    if (writes.empty()) return {};
    const nlohmann::json& cm = writes.back();
    EXPECT_EQ(cm["metadata"], (nlohmann::json{{"name", "kubeadm-config"}, {"namespace", "kube-system"}}))
        << "a fresh object: no resource version, labels or annotations";
    std::vector<std::string> keys;
    // nlohmann::json objects iterate in sorted key order, so exactly the two document keys must
    // remain, with Extra gone.
    for (const auto& [k, v] : cm["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ClusterConfiguration", "ClusterStatus"}));
    return {YAML::Load(cm["data"].value("ClusterConfiguration", "")), YAML::Load(cm["data"].value("ClusterStatus", ""))};
  }

  KubeApiDouble double_;
  FakeSpawn spawn_;
  KubeAPI api_;
};

TEST_F(KubeadmConfigMapTest, ReadsTheClusterConfiguration) {
  // value_or("?") makes a failed read show up as "?" in the comparison.
  EXPECT_EQ(api_.GetImageRepository().value_or("?"), "old.example.test");
  EXPECT_EQ(api_.GetKubeVersion().value_or("?"), "v1.12.7");
  // Without the ClusterConfiguration key the read fails with a fixed message.
  StoreConfigMap("", kClusterStatus);
  auto missing = api_.GetClusterConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to get data from config map");
}

TEST_F(KubeadmConfigMapTest, UpgradeDropsEtcdRecordsMastersAndKeepsOldEntries) {
  InstalledKubeadm("kubeadm-1.12.7-0.el7.x86_64\n");
  // true asks for etcd to be dropped, and kubeadm 1.12.7 keeps the configuration at v1alpha3.
  Status st = api_.UpgradeKubeadmConfigMap(true);
  ASSERT_TRUE(st) << st.error().text();
  auto [cfg, status] = OnlyWrite();
  EXPECT_EQ(cfg["apiVersion"].as<std::string>(), "kubeadm.k8s.io/v1alpha3");
  EXPECT_FALSE(cfg["etcd"]);
  EXPECT_EQ(cfg["unknownField"].as<std::string>(), "survives");
  EXPECT_EQ(cfg["apiServerCertSANs"][0].as<std::string>(), "10.0.0.100");
  // kubeadm 1.12 knows no v1beta1: its upgrade decodes the status with its own scheme (v1alpha2 and
  // v1alpha3 only), so the status is written in the version the installed kubeadm reads.
  EXPECT_EQ(status["apiVersion"].as<std::string>(), "kubeadm.k8s.io/v1alpha3");
  EXPECT_EQ(status["apiEndpoints"]["m1"]["advertiseAddress"].as<std::string>(), "10.0.0.1");
  // m2 was not in the stored status; it is added from its node with port 6443, and gone is kept
  // although no node matches it.
  EXPECT_EQ(status["apiEndpoints"]["m2"]["advertiseAddress"].as<std::string>(), "10.0.0.2") << "last InternalIP";
  EXPECT_EQ(status["apiEndpoints"]["m2"]["bindPort"].as<int>(), 6443);
  EXPECT_EQ(status["apiEndpoints"]["gone"]["advertiseAddress"].as<std::string>(), "10.0.0.9");
  // rpm is the only command run; everything else goes through the API.
  EXPECT_EQ(spawn_.commands_ran(), std::vector<std::string>{"rpm -q kubeadm"});
}

TEST_F(KubeadmConfigMapTest, UpgradeWithoutTheFlagKeepsEtcd) {
  InstalledKubeadm("kubeadm-1.13.1-0.el7.x86_64");
  ASSERT_TRUE(api_.UpgradeKubeadmConfigMap(false));
  auto [cfg, status] = OnlyWrite();
  // 1.13.1 moves the configuration to v1beta1, where apiServerCertSANs becomes apiServer.certSANs;
  // with false, etcd stays.
  EXPECT_EQ(cfg["apiVersion"].as<std::string>(), "kubeadm.k8s.io/v1beta1");
  EXPECT_EQ(cfg["etcd"]["local"]["dataDir"].as<std::string>(), "/var/lib/etcd");
  EXPECT_EQ(cfg["apiServer"]["certSANs"][0].as<std::string>(), "10.0.0.100");
}

// Both texts of an upgrade's rewrite are in the version the installed kubeadm reads, stored in either.
TEST_F(KubeadmConfigMapTest, UpgradeWritesTheStatusInTheInstalledKubeadmsVersion) {
  // Versions are compared by their numbers: 1.12.10 is still 1.12 and gets v1alpha3, while 1.13.12
  // gets v1beta1. Each version is tried with the status stored in either format, so conversion is
  // checked both ways.
  struct Case {
    const char* rpm;
    const char* version;
  } cases[] = {
      {"kubeadm-1.12.7-0.el7.x86_64", "kubeadm.k8s.io/v1alpha3"},
      {"kubeadm-1.12.10-1.0.11.el7.x86_64", "kubeadm.k8s.io/v1alpha3"},
      {"kubeadm-1.13.12-1.0.1.el7.x86_64", "kubeadm.k8s.io/v1beta1"},
      {"kubeadm-1.14.3-1.0.1.el7.x86_64", "kubeadm.k8s.io/v1beta1"},
  };
  const std::string beta_status = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\napiEndpoints:\n"
                                  "  m1:\n    advertiseAddress: 10.0.0.1\n    bindPort: 6443\n"
                                  "  gone:\n    advertiseAddress: 10.0.0.9\n    bindPort: 6443\n";
  for (const Case& c : cases) {
    for (const std::string& stored : {std::string(kClusterStatus), beta_status}) {
      // The first 34 characters of the stored status are enough to show its apiVersion and tell
      // the two runs apart in a failure.
      SCOPED_TRACE(std::string(c.rpm) + " | " + stored.substr(0, 34));
      StoreConfigMap(kClusterConfig, stored);
      InstalledKubeadm(c.rpm);
      // Writes accumulate across the loop, so they are counted before the call.
      const size_t before = double_.ConfigMapWrites().size();
      ASSERT_TRUE(api_.UpgradeKubeadmConfigMap(false));
      auto writes = double_.ConfigMapWrites();
      ASSERT_EQ(writes.size(), before + 1);
      YAML::Node cfg = YAML::Load(writes.back()["data"].value("ClusterConfiguration", ""));
      YAML::Node status = YAML::Load(writes.back()["data"].value("ClusterStatus", ""));
      EXPECT_EQ(cfg["apiVersion"].as<std::string>(), c.version);
      EXPECT_EQ(status["apiVersion"].as<std::string>(), c.version);
      EXPECT_EQ(status["kind"].as<std::string>(), "ClusterStatus");
      EXPECT_EQ(status["apiEndpoints"]["gone"]["advertiseAddress"].as<std::string>(), "10.0.0.9");
      EXPECT_EQ(status["apiEndpoints"]["m1"]["advertiseAddress"].as<std::string>(), "10.0.0.1");
    }
  }
}

// A version string from rpm that cannot be read falls back to v1alpha3; SetImageRepository
// rewrites both documents too, in the same format.
TEST_F(KubeadmConfigMapTest, FormatVersionFollowsTheInstalledKubeadm) {
  struct Case {
    const char* rpm;
    const char* version;
  } cases[] = {
      {"kubeadm-1.12.7-0.el7.x86_64", "kubeadm.k8s.io/v1alpha3"},
      {"kubeadm-1.13.0-0.el7.x86_64", "kubeadm.k8s.io/v1beta1"},
      {"kubeadm-1.14.2-1.0.1.el7.x86_64", "kubeadm.k8s.io/v1beta1"},
      {"kubeadm-unknown.el7.x86_64", "kubeadm.k8s.io/v1alpha3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpm);
    StoreConfigMap(kClusterConfig, kClusterStatus);
    InstalledKubeadm(c.rpm);
    const size_t before = double_.ConfigMapWrites().size();
    ASSERT_TRUE(api_.SetImageRepository("mirror.example.test:5000"));
    auto writes = double_.ConfigMapWrites();
    ASSERT_EQ(writes.size(), before + 1);
    YAML::Node cfg = YAML::Load(writes.back()["data"].value("ClusterConfiguration", ""));
    YAML::Node status = YAML::Load(writes.back()["data"].value("ClusterStatus", ""));
    EXPECT_EQ(cfg["apiVersion"].as<std::string>(), c.version);
    EXPECT_EQ(status["apiVersion"].as<std::string>(), c.version);
    EXPECT_EQ(cfg["imageRepository"].as<std::string>(), "mirror.example.test:5000");
    EXPECT_EQ(cfg["unknownField"].as<std::string>(), "survives");
  }
}

// A scalar's form as a YAML reader types it: "quoted:..." for a quoted scalar (always a string),
// "plain:..." for one typed by its text.
std::string Typed(const YAML::Node& n) {
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", which is what picks the prefix here.
  if (!n || !n.IsScalar()) return "missing";
  return (n.Tag() == "!" ? "quoted:" : "plain:") + n.Scalar();
}

// Both rewrites, from either format into either format, keep every scalar's type: quoted texts that
// would otherwise read as booleans, numbers or null stay quoted, plain values stay plain.
TEST_F(KubeadmConfigMapTest, RewritesKeepTheTypesOfScalars) {
  // Each quoted value would read as another type if written plain: false, 30, yes, 3.3, null and
  // 0x1F. authorization-mode is plain text and must stay plain.
  const std::string args = R"(
    profiling: "false"
    audit-log-maxage: "30"
    anonymous-auth: 'yes'
    tls-min-version: "3.3"
    feature-gates: "null"
    v: "0x1F"
    authorization-mode: Node,RBAC
)";
  const std::string alpha = "apiVersion: kubeadm.k8s.io/v1alpha3\nkind: ClusterConfiguration\n"
                            "kubernetesVersion: v1.12.7\napiServerExtraArgs:" + args +
                            "etcd:\n  local:\n    extraArgs:\n      snapshot-count: \"10000\"\n"
                            "featureGates:\n  DynamicKubeletConfig: true\nnetworking:\n  mtu: 1450\n";
  // The same arguments, indented two more spaces, so they nest under apiServer.extraArgs.
  const std::string beta = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\n"
                           "kubernetesVersion: v1.13.5\napiServer:\n  extraArgs:" + utils::ReplaceAll(args, "\n    ", "\n      ") +
                           "etcd:\n  local:\n    extraArgs:\n      snapshot-count: \"10000\"\n"
                           "featureGates:\n  DynamicKubeletConfig: true\nnetworking:\n  mtu: 1450\n";
  const std::map<std::string, std::string> want_args = {
      {"profiling", "quoted:false"},   {"audit-log-maxage", "quoted:30"}, {"anonymous-auth", "quoted:yes"},
      {"tls-min-version", "quoted:3.3"}, {"feature-gates", "quoted:null"}, {"v", "quoted:0x1F"},
      {"authorization-mode", "plain:Node,RBAC"}};
  // Eight runs: each stored format, written out as for kubeadm 1.12 or 1.13, through either
  // SetImageRepository or the upgrade.
  for (const std::string& stored : {alpha, beta}) {
    for (const char* rpm : {"kubeadm-1.12.7-0.el7.x86_64", "kubeadm-1.13.5-0.el7.x86_64"}) {
      for (const char* rewrite : {"image repository", "upgrade"}) {
        SCOPED_TRACE(fmt::format("{} | {} | {}", stored.substr(0, 35), rpm, rewrite));
        StoreConfigMap(stored, kClusterStatus);
        InstalledKubeadm(rpm);
        ASSERT_TRUE(std::string(rewrite) == "upgrade" ? api_.UpgradeKubeadmConfigMap(false)
                                                      : api_.SetImageRepository("mirror.example.test:5000"));
        const std::string text = double_.ConfigMapWrites().back()["data"].value("ClusterConfiguration", "");
        YAML::Node cfg = YAML::Load(text);
        // kubeadm 1.12 gets v1alpha3, where the arguments sit in apiServerExtraArgs; 1.13 gets
        // them under apiServer.extraArgs.
        const bool to_alpha = std::string(rpm).find("1.12") != std::string::npos;
        YAML::Node extra = to_alpha ? cfg["apiServerExtraArgs"] : cfg["apiServer"]["extraArgs"];
        std::map<std::string, std::string> got;
        for (const auto& kv : extra) got[kv.first.as<std::string>()] = Typed(kv.second);
        EXPECT_EQ(got, want_args) << text;
        // Quoting is also kept in etcd's arguments, the plain true and 1450 must stay plain, and
        // the status's port must stay an integer.
        EXPECT_EQ(Typed(cfg["etcd"]["local"]["extraArgs"]["snapshot-count"]), "quoted:10000") << text;
        // (A gate kubeadm leaves as it is: the CoreDNS gate becomes dns.type, kubeadm_config_test.cpp.)
        EXPECT_EQ(Typed(cfg["featureGates"]["DynamicKubeletConfig"]), "plain:true") << text;
        EXPECT_EQ(Typed(cfg["networking"]["mtu"]), "plain:1450") << text;
        YAML::Node status = YAML::Load(double_.ConfigMapWrites().back()["data"].value("ClusterStatus", ""));
        EXPECT_EQ(Typed(status["apiEndpoints"]["gone"]["bindPort"]), "plain:6443");
      }
    }
  }
}

TEST_F(KubeadmConfigMapTest, FailuresWriteNothing) {
  {
    // rpm exiting with status 1 stops both rewrites before anything is written, and the console
    // message quotes rpm's output.
    spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "package kubeadm is not installed", .exit_status = 1});
    olog::ScopedConsoleCapture console;
    EXPECT_FALSE(api_.SetImageRepository("mirror.example.test"));
    EXPECT_FALSE(api_.UpgradeKubeadmConfigMap(true));
    EXPECT_NE(console.out().find("Failed to get the version of  kubeadm [package kubeadm is not installed]"),
              std::string::npos)
        << console.out();
  }
  InstalledKubeadm("kubeadm-1.13.0-0.el7.x86_64");
  // A status without apiEndpoints is refused for a running cluster.
  StoreConfigMap(kClusterConfig, "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\n");
  Status no_endpoints = api_.UpgradeKubeadmConfigMap(false);
  ASSERT_FALSE(no_endpoints);
  EXPECT_EQ(no_endpoints.error().text(), "APIEndpoints can not be null for a running cluster");

  // With no status document at all, the upgrade fails at the read.
  StoreConfigMap(kClusterConfig, "");
  Status no_status = api_.UpgradeKubeadmConfigMap(false);
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().text(), "Failed to get Cluster Config Failed to get data from config map");
  // None of the failures above wrote the config map.
  EXPECT_TRUE(double_.ConfigMapWrites().empty());
}

TEST_F(KubeadmConfigMapTest, Endpoints) {
  auto local = api_.getLocalEndPoint();
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(*local, (kubeadm::APIEndpoint{"10.0.0.1", 6443}));

  auto remote = api_.getRemoteEndpoints();
  ASSERT_TRUE(remote) << remote.error().text();
  // The remote endpoints are the other masters: only m2, with its last InternalIP. w1 is not a
  // master and m1 is this node.
  EXPECT_EQ(*remote, (std::vector<MasterAPIEndpoint>{{"m2", {"10.0.0.2", 6443}}}));

  // A master without an InternalIP address is named in the error; the upgrade then keeps the
  // recorded endpoints as they are.
  double_.AddNode({.name = "m3", .labels = {{"node-role.kubernetes.io/master", ""}}, .addresses = {{"Hostname", "m3"}}});
  auto masters = api_.getMasterEndpoints();
  ASSERT_FALSE(masters);
  EXPECT_EQ(masters.error().text(), "master node m3 has no InternalIP address");
  InstalledKubeadm("kubeadm-1.13.0-0.el7.x86_64");
  // The upgrade still succeeds while getMasterEndpoints fails: the status keeps its recorded
  // entries and m2 is not added.
  ASSERT_TRUE(api_.UpgradeKubeadmConfigMap(false));
  auto [cfg, status] = OnlyWrite();
  EXPECT_FALSE(status["apiEndpoints"]["m2"]);
  EXPECT_EQ(status["apiEndpoints"]["gone"]["bindPort"].as<int>(), 6443);
}

TEST_F(KubeadmConfigMapTest, LocalEndpointNeedsANodeCertificate) {
  // The admin kubeconfig's certificate has the common name kubernetes-admin, which is not a
  // system:node: name, so no local endpoint can be found.
  std::ofstream("/etc/kubernetes/kubelet.conf") << double_.AdminKubeconfig();
  auto local = api_.getLocalEndPoint();
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().text().find("not a node's (kubernetes-admin)"), std::string::npos) << local.error().text();

  // m9 is a well-formed node name with no entry in the status, so the lookup fails and names m9.
  const testing::CertKey stranger = testing::IssueCert(double_.ca(), {.common_name = "system:node:m9"});
  std::ofstream("/etc/kubernetes/kubelet.conf") << double_.Kubeconfig(stranger, double_.ca().cert_pem);
  local = api_.getLocalEndPoint();
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().text().find("failed to get APIEndpoint information for this node (m9)"), std::string::npos);
}

}  // namespace
}  // namespace corvane::kube
