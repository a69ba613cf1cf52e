#include "kube/kubeadm_config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "harness/fakes/yaml_bombs.hpp"

namespace corvane::kubeadm {
namespace {

constexpr const char* kAlphaCluster = R"(apiVersion: kubeadm.k8s.io/v1alpha3
kind: ClusterConfiguration
kubernetesVersion: v1.12.7
imageRepository: registry.example.test/k8s
apiServerExtraArgs:
  authorization-mode: Node,RBAC
apiServerCertSANs:
- 10.0.0.10
apiServerExtraVolumes:
- name: audit
  hostPath: /var/log/audit
  mountPath: /var/log/audit
  writable: true
schedulerExtraArgs:
  address: 0.0.0.0
etcd:
  local:
    dataDir: /var/lib/etcd
someFutureField:
  keep: me
)";

TEST(KubeadmConfig, AlphaClusterConfigurationRoundTripsThroughBothVersions) {
  auto obj = Decode(kAlphaCluster, kClusterConfigurationKind);
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(KubernetesVersion(*obj), "v1.12.7");
  EXPECT_EQ(ImageRepository(*obj), "registry.example.test/k8s");

  auto beta = Encode(*obj, kV1beta1);
  ASSERT_TRUE(beta) << beta.error().text();
  YAML::Node b = YAML::Load(*beta);
  EXPECT_EQ(b["apiVersion"].as<std::string>(), "kubeadm.k8s.io/v1beta1");
  EXPECT_EQ(b["kind"].as<std::string>(), "ClusterConfiguration");
  EXPECT_EQ(b["apiServer"]["extraArgs"]["authorization-mode"].as<std::string>(), "Node,RBAC");
  EXPECT_EQ(b["apiServer"]["certSANs"][0].as<std::string>(), "10.0.0.10");
  EXPECT_FALSE(b["apiServer"]["extraVolumes"][0]["readOnly"].as<bool>());
  EXPECT_FALSE(b["apiServer"]["extraVolumes"][0]["writable"]);
  EXPECT_EQ(b["scheduler"]["extraArgs"]["address"].as<std::string>(), "0.0.0.0");
  EXPECT_FALSE(b["apiServerExtraArgs"]);
  EXPECT_FALSE(b["schedulerExtraArgs"]);
  EXPECT_FALSE(b["controllerManager"]) << "no empty section may appear";
  EXPECT_EQ(b["someFutureField"]["keep"].as<std::string>(), "me");

  // Back from v1beta1 to v1alpha3 gives the flat fields again.
  auto again = Decode(*beta);
  ASSERT_TRUE(again);
  auto alpha = Encode(*again, kV1alpha3);
  ASSERT_TRUE(alpha);
  YAML::Node a = YAML::Load(*alpha);
  EXPECT_EQ(a["apiVersion"].as<std::string>(), "kubeadm.k8s.io/v1alpha3");
  EXPECT_EQ(a["apiServerExtraArgs"]["authorization-mode"].as<std::string>(), "Node,RBAC");
  EXPECT_EQ(a["apiServerCertSANs"][0].as<std::string>(), "10.0.0.10");
  EXPECT_TRUE(a["apiServerExtraVolumes"][0]["writable"].as<bool>());
  EXPECT_FALSE(a["apiServer"]);
  EXPECT_EQ(a["etcd"]["local"]["dataDir"].as<std::string>(), "/var/lib/etcd");
  EXPECT_EQ(a["someFutureField"]["keep"].as<std::string>(), "me");
}

// Scalars come back with the type they were read with: quoted text stays text, plain numbers and
// booleans stay plain, and an explicit tag stays (found by the kubeadm document fuzz target: an empty
// value tagged "!custom" came back as quoted text). A text ending in a carriage return comes back with it
// (found by the fuzz target: written plain, it lost one on every write).
TEST(KubeadmConfig, ScalarsKeepTheirTypeThroughAWrite) {
  auto obj = Decode("apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\n"
                    "a: \"30\"\nb: 30\nc: 'false'\nd: false\ne: !custom\nf: !!int 7\n"
                    "g: x\r\r\nh: !custom y\r\r\n");
  ASSERT_TRUE(obj) << obj.error().text();
  auto out = Encode(*obj, kV1beta1);
  ASSERT_TRUE(out);
  auto back = Decode(*out);
  ASSERT_TRUE(back) << *out;
  const YAML::Node& f = back->Fields;
  EXPECT_EQ(f["a"].Tag(), "!") << *out;
  EXPECT_EQ(f["b"].Tag(), "?") << *out;
  EXPECT_EQ(f["c"].Tag(), "!") << *out;
  EXPECT_EQ(f["d"].Tag(), "?") << *out;
  EXPECT_EQ(f["e"].Tag(), "!custom") << *out;
  EXPECT_EQ(f["e"].Scalar(), "") << *out;
  EXPECT_EQ(f["f"].Tag(), "tag:yaml.org,2002:int") << *out;
  EXPECT_EQ(f["f"].as<int>(), 7) << *out;
  ASSERT_EQ(obj->Fields["g"].Scalar(), "x\r");
  EXPECT_EQ(f["g"].Scalar(), "x\r") << *out;
  EXPECT_EQ(f["h"].Scalar(), "y\r") << *out;
  EXPECT_EQ(f["h"].Tag(), "!custom") << *out;
}

// v1beta1 says a mount is read-only with readOnly (default false), v1alpha3 says it is writable with
// writable (default false), so a mount whose flag is left out must get the other version's flag
// spelled out. A writable v1beta1 mount without readOnly, as kubeadm writes it, used to become
// read-only in v1alpha3 (found by the fuzz target).
TEST(KubeadmConfig, MountsKeepTheirAccessBetweenVersions) {
  struct Case {
    const char* beta_flag;  // the v1beta1 mount's readOnly member, "" for none
    bool writable;          // v1alpha3's writable
  } cases[] = {{"", true}, {"readOnly: false", true}, {"readOnly: ~", true}, {"readOnly: true", false}};
  for (const Case& c : cases) {
    const std::string doc = std::string("apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\n") +
                            "controllerManager:\n  extraVolumes:\n  - {name: m, hostPath: /m, mountPath: /m" +
                            (*c.beta_flag ? ", " : "") + c.beta_flag + "}\n";
    auto obj = Decode(doc);
    ASSERT_TRUE(obj) << obj.error().text();
    auto alpha = Encode(*obj, kV1alpha3);
    ASSERT_TRUE(alpha);
    const YAML::Node mount = YAML::Load(*alpha)["controllerManagerExtraVolumes"][0];
    EXPECT_EQ(mount["writable"].as<std::string>("(none)"), c.writable ? "true" : "false") << c.beta_flag << ":\n" << *alpha;
    EXPECT_FALSE(mount["readOnly"]) << *alpha;
    auto back = Decode(*alpha);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Fields["controllerManager"]["extraVolumes"][0]["readOnly"].as<bool>(), !c.writable) << *alpha;
  }
}

// A component section with nothing in it is a field like any other we do not model: written in
// v1alpha3 it stays (the conversion removes only the sections it empties).
TEST(KubeadmConfig, EmptyComponentSectionStaysInV1alpha3) {
  auto obj = Decode("apiVersion: kubeadm.k8s.io/v1alpha3\nkind: ClusterConfiguration\nscheduler: {}\n"
                    "apiServerExtraArgs: {v: \"2\"}\n");
  ASSERT_TRUE(obj) << obj.error().text();
  auto alpha = Encode(*obj, kV1alpha3);
  ASSERT_TRUE(alpha);
  const YAML::Node a = YAML::Load(*alpha);
  ASSERT_TRUE(a["scheduler"]) << *alpha;
  EXPECT_TRUE(a["scheduler"].IsMap() && a["scheduler"].size() == 0) << *alpha;
  EXPECT_FALSE(a["apiServer"]) << *alpha;
  EXPECT_EQ(a["apiServerExtraArgs"]["v"].as<std::string>(), "2") << *alpha;
}

TEST(KubeadmConfig, EditsKeepOtherFields) {
  auto obj = Decode(kAlphaCluster);
  ASSERT_TRUE(obj);
  SetImageRepository(*obj, "mirror.example.test:5000");
  DropEtcd(*obj);
  auto out = Encode(*obj, kV1beta1);
  ASSERT_TRUE(out);
  YAML::Node b = YAML::Load(*out);
  EXPECT_EQ(b["imageRepository"].as<std::string>(), "mirror.example.test:5000");
  EXPECT_FALSE(b["etcd"]);
  EXPECT_EQ(b["kubernetesVersion"].as<std::string>(), "v1.12.7");
  EXPECT_EQ(b["someFutureField"]["keep"].as<std::string>(), "me");
}

TEST(KubeadmConfig, InitConfigurationEndpointIsRenamedBetweenVersions) {
  auto obj = Decode("apiVersion: kubeadm.k8s.io/v1alpha3\nkind: InitConfiguration\n"
                    "apiEndpoint:\n  advertiseAddress: 10.0.0.1\n  bindPort: 6443\n");
  ASSERT_TRUE(obj);
  YAML::Node b = YAML::Load(*Encode(*obj, kV1beta1));
  EXPECT_EQ(b["localAPIEndpoint"]["advertiseAddress"].as<std::string>(), "10.0.0.1");
  EXPECT_FALSE(b["apiEndpoint"]);
  YAML::Node a = YAML::Load(*Encode(*obj, kV1alpha3));
  EXPECT_EQ(a["apiEndpoint"]["bindPort"].as<int>(), 6443);
}

TEST(KubeadmConfig, ClusterStatusEndpoints) {
  auto status = Decode("apiVersion: kubeadm.k8s.io/v1alpha3\nkind: ClusterStatus\napiEndpoints:\n"
                       "  m1:\n    advertiseAddress: 10.0.0.1\n    bindPort: 6443\n    futureKey: x\n",
                       kClusterStatusKind);
  ASSERT_TRUE(status);
  ASSERT_TRUE(HasAPIEndpoints(*status));
  SetAPIEndpoint(*status, "m1", {"10.0.0.9", 8443});
  SetAPIEndpoint(*status, "m2", {"10.0.0.2", 8443});
  auto eps = APIEndpoints(*status);
  ASSERT_TRUE(eps);
  EXPECT_EQ(eps->at("m1"), (APIEndpoint{"10.0.0.9", 8443}));
  EXPECT_EQ(eps->at("m2"), (APIEndpoint{"10.0.0.2", 8443}));
  YAML::Node b = YAML::Load(*Encode(*status, kV1beta1));
  EXPECT_EQ(b["apiEndpoints"]["m1"]["futureKey"].as<std::string>(), "x");

  auto empty = Decode("apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(HasAPIEndpoints(*empty));
}

// v1alpha3 picks the DNS add-on with the CoreDNS feature gate (on when left out), v1beta1 with dns.type;
// kubeadm converts one into the other (apis/kubeadm/v1alpha3/conversion.go, 1.13) and from 1.13 refuses
// to upgrade a cluster whose v1beta1 record still names the gate (features.CheckDeprecatedFlags). So a
// 1.12 record rewritten for kubeadm 1.13 names its add-on by type, kube-dns staying kube-dns.
TEST(KubeadmConfig, CoreDnsGateAndDnsTypeConvertBetweenVersions) {
  const std::string alpha = "apiVersion: kubeadm.k8s.io/v1alpha3\nkind: ClusterConfiguration\nkubernetesVersion: v1.12.10\n";
  const std::string beta = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\nkubernetesVersion: v1.13.12\n";
  struct Case {
    std::string what, yaml;
    std::string_view to;
    std::string want;  // the written document less its first three lines
  };
  const std::vector<Case> cases = {
      {"no gate is CoreDNS", alpha, kV1beta1, "dns:\n  type: CoreDNS\n"},
      {"gate on", alpha + "featureGates:\n  CoreDNS: true\n", kV1beta1, "dns:\n  type: CoreDNS\n"},
      {"gate off", alpha + "featureGates:\n  CoreDNS: false\n", kV1beta1, "dns:\n  type: kube-dns\n"},
      {"other gates stay", alpha + "featureGates:\n  Auditing: true\n  CoreDNS: false\n", kV1beta1,
       "featureGates:\n  Auditing: true\ndns:\n  type: kube-dns\n"},
      {"a quoted value is no gate kubeadm reads", alpha + "featureGates:\n  CoreDNS: \"false\"\n", kV1beta1,
       "featureGates:\n  CoreDNS: \"false\"\n"},
      {"kube-dns back to the gate", beta + "dns:\n  type: kube-dns\n", kV1alpha3, "featureGates:\n  CoreDNS: false\n"},
      {"CoreDNS back to no gate", beta + "dns:\n  type: CoreDNS\n", kV1alpha3, ""},
      {"other DNS settings stay", beta + "dns:\n  type: kube-dns\n  imageTag: 1.14.13\n", kV1alpha3,
       "dns:\n  imageTag: 1.14.13\nfeatureGates:\n  CoreDNS: false\n"},
      {"v1beta1 keeps its type", beta + "dns:\n  type: kube-dns\n", kV1beta1, "dns:\n  type: kube-dns\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto obj = Decode(c.yaml, kClusterConfigurationKind);
    ASSERT_TRUE(obj) << obj.error().text();
    auto written = Encode(*obj, c.to);
    ASSERT_TRUE(written) << written.error().text();
    const std::size_t body = written->find('\n', written->find('\n', written->find('\n') + 1) + 1) + 1;
    EXPECT_EQ(written->substr(body), c.want) << *written;
  }
}

TEST(KubeadmConfig, RejectsWhatItCannotRead) {
  struct Case {
    const char* yaml;
    const char* kind;
    const char* error_part;
  };
  std::vector<Case> cases = {
      {"apiVersion: kubeadm.k8s.io/v1alpha2\nkind: ClusterConfiguration\n", "", "unsupported apiVersion"},
      {"apiVersion: v1\nkind: ConfigMap\n", "", "unsupported apiVersion"},
      {"apiVersion: kubeadm.k8s.io/v1beta1\n", "", "without kind"},
      {"apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\n", "ClusterConfiguration", "expected"},
      {"apiVersion: [unclosed\n", "", "invalid kubeadm configuration"},
      {"- a list\n", "", "not a mapping"},
      // Empty entries of a flow mapping are null keys, which could be given twice (found by the fuzz
      // target); kubeadm takes only text keys.
      {"apiVersion: kubeadm.k8s.io/v1alpha3\nkind: InitConfiguration\napiEndpoint:\n  x: {name,,: v, taints: null}\n",
       "", "invalid kubeadm configuration document: line 4, column 12: a mapping key is null"},
  };
  // Aliases are shared nodes; a bomb or a cycle would make every walk of the fields (conversion,
  // writing) endless.
  const std::string head = "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\n";
  const std::string bomb = head + testdata::kAliasBomb, loop = head + testdata::kSelfAlias;
  const std::string deep = head + testdata::DeepList(100);
  cases.push_back({bomb.c_str(), "", "the document holds more than 100000 nodes"});
  cases.push_back({loop.c_str(), "", "invalid kubeadm configuration document: line 3, column 14: alias of a node"});
  cases.push_back({deep.c_str(), "", "invalid kubeadm configuration document: line 3, column 70: collections nested"});
  for (const Case& c : cases) {
    auto r = Decode(c.yaml, c.kind);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text() << " / " << c.error_part;
  }
  EXPECT_FALSE(Encode(KubeadmObject{.Kind = "ClusterStatus"}, "v1beta2"));
}

}  // namespace
}  // namespace corvane::kubeadm
