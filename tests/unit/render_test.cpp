// Rendering the per-master files from the installed templates.
#include "config/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/private_mounts.hpp"
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/cluster_config.hpp"
#include "config/kubeadm_render.hpp"
#include "config/local_files.hpp"
#include "registries.hpp"
#include "release/catalogue.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "util/strings.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

namespace corvane::config {
namespace {

using corvane::testing::Slurp;
using corvane::testing::ModeOf;

using ::testing::HasSubstr;
using corvane::testing::InPrivateMounts;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace fs = std::filesystem;

// The render calls read templates from the source tree's share directory, so these tests run
// against the checked-in templates.
const std::string kSupport = std::string(CORVANE_SOURCE_DIR) + "/share/corvane/";
// The manifests as the build fills in the default registry host (and as they are installed).
const std::string kAddonTemplates = std::string(CORVANE_BUILD_DIR) + "/share/kubeadm/";

// The document of the given kind in a multi-document YAML text.
YAML::Node Doc(const std::string& text, const std::string& kind) {
  // Returns the first document whose kind matches, or an empty Node, so indexing the result reads
  // as absent rather than throwing.
  for (const YAML::Node& d : YAML::LoadAll(text)) {
    if (d["kind"] && d["kind"].as<std::string>() == kind) return d;
  }
  return YAML::Node();
}

// Turns a YAML sequence of scalars into strings in order, for comparing list fields.
std::vector<std::string> Texts(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const YAML::Node& n : list) out.push_back(n.as<std::string>());
  return out;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test, removed in TearDown, so files from one test never satisfy
    // another.
    char tmpl[] = "/tmp/render-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    out_ = std::string(tmpl) + "/";
    // grep exits 1 with no output, so the registry-script lookup finds no values to raise.
    spawn_.On("grep", testing::FakeAnswer{.exit_status = 1});
    // This default kubeadm is above the earlier 1.12.10 build's bound, so v1.12.10 clusters render
    // with tag v1.12.10-1.
    Kubeadm("1.12.10-1.0.11");
  }
  void TearDown() override { fs::remove_all(out_); }

  void Kubeadm(const std::string& version_release) {
    // Later calls replace the answer, which lets a test switch the installed kubeadm between
    // renders.
    spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-" + version_release + ".el7.x86_64\n"});
  }

  static ClusterConfig Masters(std::vector<std::string> nodes, std::string version) {
    // The first node is this machine, and a one-node list makes a single master; nodes must not be
    // empty.
    ClusterConfig c{.Nodes = nodes, .MyIp = nodes[0], .VipIp = "10.0.0.100", .PodCIDR = "10.244.0.0/16",
                    .Image = "reg.test:5000/kubernetes", .ImageVersion = version, .ApiBindPort = "6443",
                    .CoreDNS = true, .SingleMaster = nodes.size() == 1, .KproxyMode = "iptables"};
    return c;
  }

  std::string out_;
  testing::FakeSpawn spawn_;
  // Captured so tests can check printed errors and make sure the token never appears in either
  // stream.
  olog::ScopedConsoleCapture console_;
  olog::ScopedLogCapture log_;
};

TEST(RandomStringTest, LengthAndAlphabet) {
  // Length zero gives an empty text, not an error.
  EXPECT_EQ(getRandomString(0).value(), "");
  std::set<char> seen;
  std::set<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string s = getRandomString(20).value();
    ASSERT_THAT(s, MatchesRegex("[0-9a-z]{20}"));
    seen.insert(s.begin(), s.end());
    texts.insert(s);
  }
  // 4000 draws cover all 36 characters unless the source is badly skewed, and never repeat a text.
  EXPECT_EQ(seen.size(), 36u);
  EXPECT_EQ(texts.size(), 200u);
}

TEST_F(RenderTest, ThreeMastersShareOneRandomTextAndDifferInStateAndPriority) {
  ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "v1.13.12");
  c.ApiBindPort = "7443";
  // Writes one keepalived file per node plus check_apiserver.sh into out_.
  ASSERT_TRUE(ReplaceHAConf(c, kSupport, out_).has_value());

  std::set<std::string> randoms;
  for (size_t i = 0; i < 3; ++i) {
    std::string path = out_ + "keepalived-" + c.Nodes[i];
    std::string text = Slurp(path);
    EXPECT_EQ(ModeOf(path), 0644u);
    // Only the first node, this machine, is MASTER, with priority 101; every other node is BACKUP
    // with 100.
    EXPECT_THAT(text, HasSubstr(i == 0 ? "state MASTER\n" : "state BACKUP\n"));
    EXPECT_THAT(text, HasSubstr(i == 0 ? "priority 101\n" : "priority 100\n"));
    EXPECT_THAT(text, HasSubstr("        10.0.0.100\n"));
    EXPECT_THAT(text, HasSubstr("interface INTERFACE\n"));  // the node fills it in
    for (const char* p : {"VIPADDR", "STATE", "PRIORITY", "RANDOM"}) EXPECT_THAT(text, Not(HasSubstr(p)));
    // Adding 10 skips past the "auth_pass " key; the password runs to the end of its line.
    std::string pass = text.substr(text.find("auth_pass ") + 10);
    pass = pass.substr(0, pass.find('\n'));
    EXPECT_THAT(pass, MatchesRegex("[0-9a-z]{8}"));
    randoms.insert(pass);
  }
  // A single distinct value: the password is drawn once per render, not once per file.
  EXPECT_EQ(randoms.size(), 1u);

  std::string check = Slurp(out_ + "check_apiserver.sh");
  // The health script is executable. It checks the configured port on both the cluster address and
  // localhost, and the template's 6443 must be gone.
  EXPECT_EQ(ModeOf(out_ + "check_apiserver.sh"), 0755u);
  EXPECT_THAT(check, HasSubstr("https://10.0.0.100:7443/healthz"));
  EXPECT_THAT(check, HasSubstr("https://localhost:7443/healthz"));
  EXPECT_THAT(check, Not(HasSubstr("VIRTUALIP")));
  EXPECT_THAT(check, Not(HasSubstr("6443")));
}

TEST_F(RenderTest, StackedEtcdOf112GrowsTheMemberListMasterByMaster) {
  ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "v1.12.10");
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  ASSERT_TRUE(ReplaceEtcdConfV2(c, out_).has_value());

  const std::string members[] = {"etcd1=https://10.0.0.1:2380", "etcd2=https://10.0.0.2:2380",
                                 "etcd3=https://10.0.0.3:2380"};
  std::string list;
  // Master i's initial-cluster lists only members 1 to i. For example, the second master sees
  // etcd1 and etcd2 and joins an existing cluster, while the first starts a new one.
  for (size_t i = 0; i < 3; ++i) {
    list += (i ? "," : "") + members[i];
    std::string path = out_ + "kubeadm-config-" + c.Nodes[i];
    std::string text = Slurp(path);
    EXPECT_EQ(ModeOf(path), kKubeadmConfigMode);
    EXPECT_THAT(text, HasSubstr("      name: etcd" + std::to_string(i + 1) + "\n"));
    EXPECT_THAT(text, HasSubstr("      initial-cluster: " + list + "\n"));
    EXPECT_THAT(text, HasSubstr(i == 0 ? "initial-cluster-state: new\n" : "initial-cluster-state: existing\n"));
    EXPECT_THAT(text, HasSubstr("listen-peer-urls: https://" + c.Nodes[i] + ":2380\n"));
    // Every master's certificate covers all masters and the cluster address.
    EXPECT_THAT(text, HasSubstr("apiServerCertSANs:\n- 10.0.0.1\n- 10.0.0.2\n- 10.0.0.3\n- 10.0.0.100\n"));
    EXPECT_THAT(text, HasSubstr("controlPlaneEndpoint: 10.0.0.100:6443\n"));
    EXPECT_THAT(text, HasSubstr("image: reg.test:5000/kubernetes/etcd:3.2.24-1\n"));
    // The tag comes from the catalogue for the installed kubeadm, not from ImageVersion v1.12.10.
    EXPECT_THAT(text, HasSubstr("kubernetesVersion: v1.12.10-1\n"));
    // With several masters no advertiseAddress is written; the single-master test expects the
    // opposite.
    EXPECT_THAT(text, Not(HasSubstr("advertiseAddress")));
    EXPECT_THAT(text, Not(HasSubstr("ETCD")));
  }
  // The file holds the full list with no trailing newline, the same text EtcdClusters builds from
  // the node list.
  EXPECT_EQ(Slurp(out_ + "etcd-clusters"), list);
  EXPECT_EQ(EtcdClusters(c.Nodes), list);
  EXPECT_EQ(ModeOf(out_ + "etcd-clusters"), 0644u);
}

TEST_F(RenderTest, SingleMasterKeepsItsAdvertiseAddress) {
  ClusterConfig c = Masters({"10.0.0.1"}, "v1.12.10");
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  ASSERT_TRUE(ReplaceEtcdConfV2(c, out_).has_value());
  std::string text = Slurp(out_ + "kubeadm-config-10.0.0.1");
  EXPECT_THAT(text, HasSubstr("  advertiseAddress: 10.0.0.1\n"));
  // A single master's certificate names only its own address; VipIp is not added.
  EXPECT_EQ(Texts(Doc(text, "ClusterConfiguration")["apiServerCertSANs"]), std::vector<std::string>{"10.0.0.1"});
  EXPECT_THAT(text, HasSubstr("initial-cluster: etcd1=https://10.0.0.1:2380\n"));
  EXPECT_EQ(Slurp(out_ + "etcd-clusters"), "etcd1=https://10.0.0.1:2380");

  // For 1.13 the names move under apiServer.certSANs, and an ApiAddr in the config replaces the
  // node address as advertiseAddress.
  Kubeadm("1.13.12-1.0.1");
  c = Masters({"10.0.0.1"}, "v1.13.12");
  c.ApiAddr = "192.0.2.9";
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  text = Slurp(out_ + "kubeadm-config-10.0.0.1");
  EXPECT_THAT(text, HasSubstr("  advertiseAddress: 192.0.2.9\n"));
  EXPECT_EQ(Texts(Doc(text, "ClusterConfiguration")["apiServer"]["certSANs"]), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(RenderTest, ExtraCertificateNamesGoBeforeTheClusterAddress) {
  Kubeadm("1.13.12-1.0.1");
  ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "v1.13.12");
  c.ApiExtraSans = "10.0.0.5,10.0.0.6";
  c.LoadBalancer = "10.0.0.200";
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  std::string text = Slurp(out_ + "kubeadm-config-10.0.0.2");
  // Extra names come after the masters and before the load balancer address, which also becomes
  // the control-plane endpoint in place of VipIp.
  EXPECT_THAT(text, HasSubstr("  - 10.0.0.3\n  - 10.0.0.5\n  - 10.0.0.6\n  - 10.0.0.200\nnetworking:"));
  EXPECT_THAT(text, HasSubstr("controlPlaneEndpoint: 10.0.0.200:6443\n"));
  // With no per-master etcd step, every master gets the same 1.13 file.
  EXPECT_EQ(text, Slurp(out_ + "kubeadm-config-10.0.0.1"));

  Kubeadm("1.12.10-1.0.11");
  c.ImageVersion = "v1.12.10";
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  // The 1.12 template puts list items at column zero, hence the differently indented expectation.
  EXPECT_THAT(Slurp(out_ + "kubeadm-config-10.0.0.2"), HasSubstr("\n- 10.0.0.5\n- 10.0.0.6\n- 10.0.0.200\nnetworking:"));

  c.ApiExtraSans = "10.0.0.5,host.example";
  // Each extra name must parse as an IP address. The error names the first bad entry, and the log
  // mentions the expected format.
  auto s = ReplaceKubeConf(c, kSupport, out_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "host.example, please provide proper IP address in the form e.g x.x.x.x,y.y.y.y");
  EXPECT_THAT(log_.text(), HasSubstr("IP address format"));
}

TEST_F(RenderTest, ServiceNetwork) {
  ClusterConfig c = Masters({"10.0.0.1"}, "v1.12.10");
  struct Case {
    std::string cidr;
    std::string error;
  } cases[] = {
      {"10.100.0.0", "Please provide a proper CIDR value i.e x.x.x.x/y"},
      {"10.100.0/16", "<nil>, please provide proper IP address in the form e.g x.x.x.x/y"},
      {"services/16", "<nil>, please provide proper IP address in the form e.g x.x.x.x/y"},
  };
  // A value without '/' fails one check. A value whose address part is not a full IPv4 address
  // fails another, with the error texts as given.
  for (const Case& tc : cases) {
    c.ServiceCIDR = tc.cidr;
    auto s = ReplaceKubeConf(c, kSupport, out_);
    ASSERT_FALSE(s.has_value()) << tc.cidr;
    EXPECT_EQ(s.error().text(), tc.error);
  }
  // No config is written while validation fails.
  EXPECT_FALSE(fs::exists(out_ + "kubeadm-config-10.0.0.1"));
  c.ServiceCIDR = "10.100.0.0/16";
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  std::string text = Slurp(out_ + "kubeadm-config-10.0.0.1");
  EXPECT_THAT(text, HasSubstr("serviceSubnet: 10.100.0.0/16\n"));
  EXPECT_THAT(text, Not(HasSubstr("10.96.0.0/12")));
}

TEST_F(RenderTest, TokenIsGeneratedWhenMissingAndKeptWhenGiven) {
  ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "v1.12.10");
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  std::string text = Slurp(out_ + "kubeadm-config-10.0.0.1");
  // Adding 9 skips the "- token: " key; the token runs to the end of its line.
  std::string token = text.substr(text.find("- token: ") + 9);
  token = token.substr(0, token.find('\n'));
  // Six then sixteen lowercase letters or digits, joined by a dot: the kubeadm bootstrap token
  // shape.
  EXPECT_THAT(token, MatchesRegex("[0-9a-z]{6}\\.[0-9a-z]{16}"));
  EXPECT_EQ(Slurp(out_ + "kubeadm-config-10.0.0.3"), text);  // one token for every master
  EXPECT_THAT(text, HasSubstr("description: tarsel kubeadm bootstrap token\n"));
  EXPECT_THAT(log_.text() + console_.out(), Not(HasSubstr(token)));

  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  // A second render without a Token draws a new one rather than reusing the previous file.
  EXPECT_THAT(Slurp(out_ + "kubeadm-config-10.0.0.1"), Not(HasSubstr(token)));  // new on every run

  c.Token = "abcdef.0123456789abcdef";
  ASSERT_TRUE(ReplaceKubeConf(c, kSupport, out_).has_value());
  // A given Token is written as is.
  EXPECT_THAT(Slurp(out_ + "kubeadm-config-10.0.0.1"), HasSubstr("- token: abcdef.0123456789abcdef\n"));
}

TEST_F(RenderTest, ProxyModeCoreDnsAndImageTagsPerRelease) {
  struct Case {
    std::string version, kubeadm;
    bool coredns;
    std::string mode;
    std::vector<std::string> want;
  } cases[] = {
      {"v1.12.10", "1.12.10-1.0.10", true, "ipvs", {"mode: ipvs\n", "kubernetesVersion: v1.12.10\n", "CoreDNS: true\n"}},
      {"v1.12.7", "1.12.7-1.1.2", false, "iptables", {"mode: iptables\n", "kubernetesVersion: v1.12.7\n", "CoreDNS: false\n"}},
      {"v1.13.12", "1.13.12-1.0.1", true, "ipvs",
       {"mode: ipvs\n", "imageTag: 3.2.24-1\n", "imageTag: 1.3.1\n", "kubernetesVersion: v1.13.12\n"}},
      {"v1.14.3", "1.14.3-1.0.1", true, "iptables",
       {"imageTag: 3.3.10\n", "  imageTag: 1.3.1\n", "kubernetesVersion: v1.14.3\n", "  type: CoreDNS\n"}},
  };
  for (const Case& tc : cases) {
    // The 1.12.10 case installs kubeadm exactly at the earlier build's bound, so kubernetesVersion
    // is v1.12.10 without -1. The 1.13 and 1.14 cases check etcd and DNS imageTag lines instead of
    // the CoreDNS feature gate.
    Kubeadm(tc.kubeadm);
    ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, tc.version);
    c.CoreDNS = tc.coredns;
    c.KproxyMode = tc.mode;
    auto s = ReplaceKubeConf(c, kSupport, out_);
    ASSERT_TRUE(s.has_value()) << tc.version << ": " << s.error().text();
    std::string text = Slurp(out_ + "kubeadm-config-10.0.0.1");
    for (const std::string& w : tc.want) EXPECT_THAT(text, HasSubstr(w)) << tc.version;
    if (tc.mode == "ipvs") {
      EXPECT_THAT(text, Not(HasSubstr("iptables")));
    }
    // No template placeholder may survive rendering in any release.
    EXPECT_THAT(text, Not(HasSubstr("IMAGE_TAG"))) << tc.version;
    EXPECT_THAT(text, Not(HasSubstr("true_"))) << tc.version;
  }
}

// The DNS add-on kubeadm 1.13 and 1.14 deploy from a rendered v1beta1 document: its dns.type, CoreDNS
// when left out (v1beta1 defaulting), with dns.imageTag. The CoreDNS feature gate is read only when a
// v1alpha3 document is converted; in a v1beta1 document these releases refuse it as a deprecated gate.
TEST_F(RenderTest, SecondTemplateNamesTheDnsAddOnKubeadmDeploys) {
  for (const release::Image& row : release::BuiltInReleaseImages()) {
    if (row.Release.starts_with("v1.12.")) continue;
    for (bool coredns : {true, false}) {
      if (!coredns && row.KubeDNS.empty()) continue;  // refused, see RenderedImagesAreThoseTheMigrationOfTheReleaseCopies
      SCOPED_TRACE(row.Release + (coredns ? " with CoreDNS" : " with kube-dns"));
      // Builds the kubeadm version-release from the row, e.g. v1.13.12 becomes 1.13.12-1.0.1.
      Kubeadm(row.Release.substr(1) + "-1.0.1");
      ClusterConfig c = Masters({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, row.Release);
      c.CoreDNS = coredns;
      auto rendered = ReplaceKubeConf(c, kSupport, out_);
      ASSERT_TRUE(rendered.has_value()) << rendered.error().text();
      YAML::Node cluster = Doc(Slurp(out_ + "kubeadm-config-10.0.0.1"), "ClusterConfiguration");
      EXPECT_FALSE(cluster["featureGates"] && cluster["featureGates"]["CoreDNS"]) << "a deprecated gate in v1beta1";
      const std::string type = cluster["dns"]["type"] ? cluster["dns"]["type"].as<std::string>() : "CoreDNS";
      EXPECT_EQ(type, coredns ? "CoreDNS" : "kube-dns");
      // The DNS tag comes from the row: its CoreDNS value or its KubeDNS value, following the
      // choice.
      EXPECT_EQ(cluster["dns"]["imageTag"].as<std::string>(""), coredns ? row.CoreDNS : row.KubeDNS);
      // DNS images come from the cluster's own registry prefix.
      EXPECT_EQ(cluster["dns"]["imageRepository"].as<std::string>(""), c.Image);
    }
  }
}

// kubeadm 1.14 still deploys kube-dns when its configuration asks for it (phases/addons/dns/dns.go,
// EnsureDNSAddon, 1.14 line: any dns.type but CoreDNS), with its own kube-dns version 1.14.13
// (constants.go, KubeDNSVersion); a 1.14 cluster without CoreDNS is set up with those images.
TEST_F(RenderTest, Kube114WithoutCoreDnsRunsKubeDnsOfThatRelease) {
  Kubeadm("1.14.3-1.0.1");
  ClusterConfig c = Masters({"10.0.0.1"}, "v1.14.3");
  c.CoreDNS = false;
  auto rendered = ReplaceKubeConf(c, kSupport, out_);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().text();
  YAML::Node cluster = Doc(Slurp(out_ + "kubeadm-config-10.0.0.1"), "ClusterConfiguration");
  // dns.type is written out explicitly, together with the row's kube-dns tag.
  EXPECT_EQ(cluster["dns"]["type"].as<std::string>(""), "kube-dns");
  EXPECT_EQ(cluster["dns"]["imageTag"].as<std::string>(""), "1.14.13");
  EXPECT_EQ(cluster["dns"]["imageRepository"].as<std::string>(""), c.Image);
}

TEST_F(RenderTest, CatalogueFailuresStopTheRender) {
  ClusterConfig c = Masters({"10.0.0.1"}, "v1.11.0");
  // A release with no catalogue row fails before anything is written.
  auto s = ReplaceKubeConf(c, kSupport, out_);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), ::testing::StartsWith("Failed to find a matching kubernetes version."));

  Kubeadm("1.15.0-1.0.0");
  c.ImageVersion = "v1.12.10";
  s = ReplaceKubeConf(c, kSupport, out_);
  ASSERT_FALSE(s.has_value());
  // The installed kubeadm names an unknown release, and GetReleaseData's error is printed to the
  // console with an [ERROR] prefix.
  EXPECT_THAT(console_.out(), HasSubstr("[ERROR] finding release data. Failed to find k8s version v1.15.0."));

  spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "package kubeadm is not installed", .exit_status = 1});
  // A missing kubeadm package also stops the render; across all three failures no config file is
  // left behind.
  EXPECT_FALSE(ReplaceKubeConf(c, kSupport, out_).has_value());
  EXPECT_FALSE(fs::exists(out_ + "kubeadm-config-10.0.0.1"));
}

TEST_F(RenderTest, KubeletSettingFollowsTheNodesSysconfigFile) {
  ClusterConfig c = Masters({"10.0.0.1"}, "v1.12.10");
  const std::string out = out_;
  // Inside a private /etc holding a kubelet sysconfig file, the pause image goes into
  // kubelet-sysconfig in out_, replacing the empty KUBELET_EXTRA_ARGS line, and no drop-in is
  // written.
  bool with = InPrivateMounts("/etc", [&] {
    fs::create_directories("/etc/sysconfig");
    std::ofstream("/etc/sysconfig/kubelet") << "KUBELET_EXTRA_ARGS=\n";
    return ReplacePodImage(c, kSupport, out).has_value();
  });
  ASSERT_TRUE(with);
  EXPECT_EQ(Slurp(out_ + "kubelet-sysconfig"),
            "# Extra kubelet arguments: the pause image of the cluster's registry.\n"
            "KUBELET_EXTRA_ARGS=--pod-infra-container-image=reg.test:5000/kubernetes/pause:3.1\n");
  EXPECT_FALSE(fs::exists(out_ + "20-pod-infra-image.conf"));

  fs::remove(out_ + "kubelet-sysconfig");
  // Without that file, 20-pod-infra-image.conf is written instead, carrying the same argument as a
  // quoted line.
  ASSERT_TRUE(InPrivateMounts("/etc", [&] { return ReplacePodImage(c, kSupport, out).has_value(); }));
  EXPECT_THAT(Slurp(out_ + "20-pod-infra-image.conf"),
              HasSubstr("\"KUBELET_EXTRA_ARGS=--pod-infra-container-image=reg.test:5000/kubernetes/pause:3.1\"\n"));
  EXPECT_EQ(ModeOf(out_ + "20-pod-infra-image.conf"), 0644u);
  EXPECT_FALSE(fs::exists(out_ + "kubelet-sysconfig"));

  // A support directory without the template makes the call fail.
  auto s = ReplacePodImage(c, out_ + "missing/", out_);
  EXPECT_FALSE(s.has_value());
}

// Lays the source manifests where the product reads them, inside a private mount namespace.
bool WithInstalledManifests(const std::function<bool()>& body) {
  return InPrivateMounts("/usr/local", [&] {
    // The copies disappear with the private mount, so each call can copy again without hitting the
    // existing-file error copy_file raises.
    fs::create_directories("/usr/local/share/kubeadm");
    for (const char* name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
      fs::copy_file(kAddonTemplates + name, std::string("/usr/local/share/kubeadm/") + name);
    }
    return body();
  });
}

TEST_F(RenderTest, NetworkManifestsTakeTheClusterRegistryAndPodNetwork) {
  const std::string default_prefix = std::string(kDefaultRegistry) + "/kubernetes";
  // Checks that the inputs really hold the default prefix, so the checks below show it was
  // replaced.
  ASSERT_THAT(Slurp(kAddonTemplates + "flannel-tl.yaml"), HasSubstr(default_prefix + "/flannel:"));
  ASSERT_THAT(Slurp(kAddonTemplates + "kubernetes-dashboard-self-certs.yaml"), HasSubstr(default_prefix + "/"));

  ClusterConfig c = Masters({"10.0.0.1"}, "v1.12.10");
  c.PodCIDR = "172.16.0.0/12";
  const std::string out = out_;
  // ReplaceAddOnFiles reads the manifests from /usr/local/share/kubeadm and writes them into out_
  // with the cluster's registry and pod network.
  ASSERT_TRUE(WithInstalledManifests([&] { return ReplaceAddOnFiles(c, out).has_value(); }));
  std::string flannel = Slurp(out_ + "flannel-tl.yaml");
  EXPECT_THAT(flannel, HasSubstr("image: reg.test:5000/kubernetes/flannel:"));
  EXPECT_THAT(flannel, HasSubstr("\"Network\": \"172.16.0.0/12\""));
  EXPECT_THAT(flannel, Not(HasSubstr(default_prefix)));
  EXPECT_THAT(flannel, Not(HasSubstr("10.244.0.0/16")));
  std::string dashboard = Slurp(out_ + "kubernetes-dashboard-self-certs.yaml");
  EXPECT_THAT(dashboard, HasSubstr("image: reg.test:5000/kubernetes/kubernetes-dashboard:"));
  EXPECT_EQ(ModeOf(out_ + "flannel-tl.yaml"), 0644u);

  // Only the bare upstream host sends flannel to the upstream flannel registry.
  c.Image = std::string(kUpstreamRegistry);
  ASSERT_TRUE(WithInstalledManifests([&] { return ReplaceAddOnFiles(c, out).has_value(); }));
  EXPECT_THAT(Slurp(out_ + "flannel-tl.yaml"),
              HasSubstr("image: " + std::string(kUpstreamFlannelRegistry) + "/coreos/flannel:"));
  // The dashboard takes the bare upstream host directly.
  EXPECT_THAT(Slurp(out_ + "kubernetes-dashboard-self-certs.yaml"),
              HasSubstr("image: " + std::string(kUpstreamRegistry) + "/kubernetes-dashboard:"));

  c.Image = std::string(kUpstreamRegistry) + "/mirror";
  ASSERT_TRUE(WithInstalledManifests([&] { return ReplaceAddOnFiles(c, out).has_value(); }));
  // A path below the upstream host counts as an ordinary registry prefix, so flannel stays under
  // it.
  EXPECT_THAT(Slurp(out_ + "flannel-tl.yaml"), HasSubstr("image: " + c.Image + "/flannel:"));

  // Without installed manifests the call fails.
  EXPECT_FALSE(InPrivateMounts("/usr/local", [&] { return ReplaceAddOnFiles(c, out).has_value(); }));
}

// Every image the rendered files of a release name (manifests, kubeadm's etcd and DNS images) is one
// that the registry migration of that release copies, with or without CoreDNS.
TEST_F(RenderTest, RenderedImagesAreThoseTheMigrationOfTheReleaseCopies) {
  const std::string out = out_;
  for (const release::Image& row : release::BuiltInReleaseImages()) {
    if (row.Deprecated) continue;  // the migration refuses deprecated releases
    auto migrated = release::getKubeReleaseImageVersions(row.Release);
    ASSERT_TRUE(migrated) << migrated.error().text();
    // The name:version pairs the migration copies; entries without a version are skipped.
    std::set<std::string> moved;
    for (const auto& [name, component] : *migrated) {
      if (!component.version.empty()) moved.insert(name + ":" + component.version);
    }
    for (bool coredns : {true, false}) {
      SCOPED_TRACE(row.Release + (coredns ? " with CoreDNS" : " with kube-dns"));
      Kubeadm(row.Release.substr(1) + "-1.0.1");
      ClusterConfig c = Masters({"10.0.0.1"}, row.Release);
      c.CoreDNS = coredns;
      auto rendered = ReplaceKubeConf(c, kSupport, out);
      if (!coredns && row.KubeDNS.empty()) {
        ASSERT_FALSE(rendered.has_value()) << "a release without kube-dns images cannot run without CoreDNS";
        EXPECT_EQ(rendered.error().text(), "release " + row.Release + " has no kube-dns images, set coredns to true");
        continue;
      }
      ASSERT_TRUE(rendered.has_value()) << rendered.error().text();
      ASSERT_TRUE(WithInstalledManifests([&] { return ReplaceAddOnFiles(c, out).has_value(); }));

      std::vector<std::string> named;
      const std::string prefix = c.Image + "/";
      for (const char* manifest : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
        std::string text = Slurp(out_ + manifest);
        re2::StringPiece input(text);
        std::string image;
        // Every image reference must start with the cluster prefix. The rest is name:tag,
        // comparable with the migration set.
        while (RE2::FindAndConsume(&input, R"(image:\s*(\S+))", &image)) {
          ASSERT_TRUE(image.starts_with(prefix)) << image;
          named.push_back(image.substr(prefix.size()));
        }
      }
      YAML::Node cluster = Doc(Slurp(out_ + "kubeadm-config-10.0.0.1"), "ClusterConfiguration");
      // 1.12 configs name the full etcd image, while later ones give only a tag, so the name is
      // added here.
      if (c.isKube1_12()) {
        const std::string etcd = cluster["etcd"]["local"]["image"].as<std::string>();
        ASSERT_TRUE(etcd.starts_with(prefix)) << etcd;
        named.push_back(etcd.substr(prefix.size()));
      } else {
        named.push_back("etcd:" + cluster["etcd"]["local"]["imageTag"].as<std::string>());
        const std::string dns = cluster["dns"]["imageTag"].as<std::string>();
        // One CoreDNS image, or the three kube-dns images, all sharing dns.imageTag.
        for (const char* name : coredns ? std::vector<const char*>{"coredns"}
                                        : std::vector<const char*>{"k8s-dns-sidecar", "k8s-dns-kube-dns",
                                                                   "k8s-dns-dnsmasq-nanny"}) {
          named.push_back(std::string(name) + ":" + dns);
        }
      }
      // The two manifests, etcd and DNS give at least four images, which guards against extraction
      // that matched nothing.
      EXPECT_GE(named.size(), 4u);
      for (const std::string& image : named) EXPECT_TRUE(moved.contains(image)) << image;
    }
  }
}

TEST_F(RenderTest, CopyFileSetsTheModeAndReportsFailures) {
  std::string src = out_ + "src", dst = out_ + "dst";
  // The destination is longer than the source, so the copy must truncate the old content rather
  // than overwrite only a prefix.
  std::string data(200000, 'x');
  data += "end";
  std::ofstream(src) << data;
  std::ofstream(dst) << std::string(300000, 'y');
  ::chmod(dst.c_str(), 0644);
  ASSERT_TRUE(CopyFile(src, dst, 0600).has_value());
  EXPECT_EQ(Slurp(dst), data);
  // The requested mode replaces the destination's existing 0644.
  EXPECT_EQ(ModeOf(dst), 0600u);

  auto missing = CopyFile(out_ + "nope", dst, 0644);
  ASSERT_FALSE(missing.has_value());
  // The error reads "open <path>: " followed by the system message.
  EXPECT_EQ(missing.error().text(), "open " + out_ + "nope: No such file or directory");
  // A destination in a missing directory also fails, and the failure is logged.
  EXPECT_FALSE(CopyFile(src, out_ + "no/dir/dst", 0644).has_value());
  EXPECT_THAT(log_.text(), HasSubstr("open " + out_ + "no/dir/dst"));
}

}  // namespace
}  // namespace corvane::config
