// Reading, validating and writing the cluster description.
#include "config/cluster_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/default_config.hpp"
#include "config/features.hpp"
#include "config/validate.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/yaml_bombs.hpp"

namespace corvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// 127.0.0.1 is on this machine's loopback interface; 203.0.113.0/24 is documentation space on no host.
constexpr const char* kLocal = "127.0.0.1";

// Fixture giving each test a fresh temporary directory and capturing console and log output, so
// tests can write description files and check what the reader printed and logged without touching
// the real terminal or log.
class ConfigFileTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX in the buffer with a unique suffix and creates the
  // directory. On failure it returns null, and ASSERT_NE then stops SetUp, so no test runs with an
  // empty dir_.
  void SetUp() override {
    // The template must be a writable char array, not a string literal, because mkdtemp changes it
    // in place.
    char tmpl[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes the directory and everything in it, including files the code under test
  // wrote, such as out.yaml.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text to a file under dir_ and returns the full path, truncating any earlier content.
  // With the default name every call in a test overwrites the same ha.yaml. The stream is a
  // temporary, so it is flushed and closed at the end of the statement, before the caller reads
  // the path.
  std::string Write(const std::string& text, const std::string& name = "ha.yaml") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Reads a whole file by streaming its buffer into a string; a file that cannot be opened gives
  // an empty string, not an error.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Set in SetUp, before any test body runs; every path built by Write and by the tests lies under
  // it.
  std::string dir_;
  // The captures are members, so they stay active for the whole test and end when the fixture is
  // destroyed.
  olog::ScopedConsoleCapture console_;
  olog::ScopedLogCapture log_;
};

// The smallest description: only nodes and image. The one listed address is the loopback, so the
// reader takes it as this host. With one node the record is single-master, and every other field
// gets its default.
TEST_F(ConfigFileTest, SingleNodeWithOnlyAnImageGetsEveryDefault) {
  auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: [127.0.0.1]\n  image: reg.test/kubernetes\n"));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Nodes, std::vector<std::string>{kLocal});
  EXPECT_EQ(c->MyIp, kLocal);
  EXPECT_TRUE(c->SingleMaster);
  EXPECT_EQ(c->PodCIDR, "10.244.0.0/16");
  EXPECT_EQ(c->ApiBindPort, "6443");
  EXPECT_EQ(c->KproxyMode, "iptables");
  EXPECT_TRUE(c->CoreDNS);
  EXPECT_TRUE(c->Features.empty());
  EXPECT_EQ(c->Image, "reg.test/kubernetes");
  // The reader announces on the console the file it reads, with the path as given.
  EXPECT_THAT(console_.out(), HasSubstr("Reading configuration file " + dir_ + "/ha.yaml ...\n"));
}

// Every flow reads the image location as `up` uses it: without its trailing slash.
TEST_F(ConfigFileTest, TheImageLocationIsReadWithoutItsTrailingSlash) {
  // Each pair is the text written and the value expected. "r" has no slash and must come back
  // unchanged. The port case shows that only the trailing slash goes, not the part after the
  // colon.
  for (const auto& [written, read] : std::vector<std::pair<std::string, std::string>>{
           {"reg.test/kubernetes/", "reg.test/kubernetes"}, {"reg.test:5000/", "reg.test:5000"}, {"r", "r"}}) {
    auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: [127.0.0.1]\n  image: " + written + "\n"));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->Image, read) << written;
  }
}

TEST_F(ConfigFileTest, GivenValuesWinOverDefaults) {
  // The unknown key holds a list. It shows that keys the reader does not know are skipped rather
  // than refused, even with a value type a known key would reject.
  auto c = ReadHaConfigYaml(Write(
      "clusters:\n- nodes: ['127.0.0.1']\n  image: r\n  coredns: false\n  apiserver_bind_port: 7443\n"
      "  pod_cidr: 10.1.0.0/16\n  kube_proxy_mode: ipvs\n  features: istio=true\n  k8sversion: v1.12.5\n"
      "  token: abcdef.0123456789abcdef\n  some_future_key: [ignored]\n"));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_FALSE(c->CoreDNS);
  EXPECT_EQ(c->ApiBindPort, "7443");
  EXPECT_EQ(c->PodCIDR, "10.1.0.0/16");
  EXPECT_EQ(c->KproxyMode, "ipvs");
  EXPECT_EQ(c->Token, "abcdef.0123456789abcdef");
  // The features text becomes a map, and v1.12.5 meets istio's minimum version, so the read
  // succeeds.
  EXPECT_EQ(c->Features, (std::map<std::string, bool>{{"istio", true}}));

  // An empty port string counts as unset and falls back to 6443, just as a missing key does.
  auto empty_port = ReadHaConfigYaml(Write("clusters:\n- nodes: [127.0.0.1]\n  apiserver_bind_port: ''\n"));
  ASSERT_TRUE(empty_port.has_value());
  EXPECT_EQ(empty_port->ApiBindPort, "6443");
}

// Every command that reads the description (up, upgrade, restore, down) knows its bootstrap token from
// then on: whatever prints it later is logged with the token's ID only.
TEST_F(ConfigFileTest, TheDescriptionsTokenIsKnownOnceRead) {
  // Scoped set of known secrets. The read adds the description's token to it, and the set is
  // cleared when this scope ends, so other tests are not masked.
  olog::ScopedKnownSecrets known;
  auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: [127.0.0.1]\n  image: r\n  token: cnry42.c4n4ryt0k3n5ecre\n"));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Token, "cnry42.c4n4ryt0k3n5ecre");
  // Logging the full token after the read: the log must keep only the part before the dot, the
  // token ID, and drop the rest.
  olog::Log("[bootstraptoken] using token: cnry42.c4n4ryt0k3n5ecre");
  EXPECT_THAT(log_.text(), HasSubstr(": [bootstraptoken] using token: cnry42\n"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("c4n4ryt0k3n5ecre")));
}

// When this host's address is not first, it swaps places with the first entry and the others stay
// put. For example, [A, B, local] becomes [local, B, A], not [local, A, B].
TEST_F(ConfigFileTest, LocalNodeMovesFirstAndTheFirstTakesItsPlace) {
  struct Case {
    std::string nodes;
    std::vector<std::string> want;
  } cases[] = {
      {"[203.0.113.1, 203.0.113.2, 127.0.0.1]", {kLocal, "203.0.113.2", "203.0.113.1"}},
      {"[203.0.113.1, 127.0.0.1, 203.0.113.3]", {kLocal, "203.0.113.1", "203.0.113.3"}},
      {"[127.0.0.1, 203.0.113.2, 203.0.113.3]", {kLocal, "203.0.113.2", "203.0.113.3"}},
  };
  for (const Case& tc : cases) {
    auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: " + tc.nodes + "\n"));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->Nodes, tc.want) << tc.nodes;
    EXPECT_EQ(c->MyIp, kLocal);
    // Three nodes, so the record is not single-master even though this host is one of them.
    EXPECT_FALSE(c->SingleMaster);
  }
}

// Reading does not require this host to be listed: MyIp stays empty and the order is untouched.
// Only validation refuses the record.
TEST_F(ConfigFileTest, ForeignNodesReadButFailValidation) {
  auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: [203.0.113.1, 203.0.113.2, 203.0.113.3]\n  image: r\n"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->MyIp, "");
  EXPECT_EQ(c->Nodes, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"}));
  // The second argument is the load-balancer flag, left off here as in most of the sanity cases
  // below.
  auto s = sanityCheck(*c, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "This master node IP is missing in the yaml files for *nodes* variable");
}

// Three ways to have no cluster: other keys only, an empty list, or a comment only. Each yields a
// default-constructed record without the defaults a present cluster gets, so validation stops at
// its first rule, the image.
TEST_F(ConfigFileTest, MissingOrEmptyClustersGiveAnEmptyRecordWithoutDefaults) {
  for (std::string text : {"max_replicas: 3\n", "clusters: []\n", "# nothing but a comment\n"}) {
    auto c = ReadHaConfigYaml(Write(text));
    ASSERT_TRUE(c.has_value()) << text << c.error().text();
    // Equality with ClusterConfig{} shows that no default, such as PodCIDR or the port, was filled
    // in.
    EXPECT_EQ(*c, ClusterConfig{}) << text;
    auto s = sanityCheck(*c, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "image: variable is not set");
  }
}

// A missing file fails at stat with the system's message. A zero-byte file is refused as "empty
// file", and that reason is also logged. A comment-only file is not empty and reads as having no
// clusters.
TEST_F(ConfigFileTest, UnreadableFilesFailWithTheirReason) {
  auto missing = ReadHaConfigYaml(dir_ + "/nope.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "stat " + dir_ + "/nope.yaml: No such file or directory");

  auto empty = ReadHaConfigYaml(Write(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "empty file");
  EXPECT_THAT(log_.text(), HasSubstr("empty file"));
}

TEST_F(ConfigFileTest, BadYamlIsAnErrorNamingTheFileAndPlace) {
  struct Case {
    std::string text;
    std::string want;  // after "<path>: "
  } cases[] = {
      {"clusters:\n- nodes: [127.0.0.1\n", "line "},
      {"clusters: [\n  {image: a: b}\n", "line "},
      {"clusters:\n- image: [a, b]\n", "line 2, column 10: \"image\" must be a text, not a list"},
      {"clusters:\n- nodes: 127.0.0.1\n", "line 2, column 10: \"nodes\" must be a list of texts"},
      {"clusters:\n- nodes: [[127.0.0.1]]\n", "line 2, column 11: \"nodes\" must be a text, not a list"},
      {"clusters:\n- coredns: maybe\n", "line 2, column 12: \"coredns\" must be true or false"},
      {"clusters: {image: a}\n", "line 1, column 11: \"clusters\" must be a list, not a mapping"},
      {"clusters:\n- just text\n", "line 2, column 3: a \"clusters\" entry must be a mapping, not a scalar"},
      {"- a\n- b\n", "line 1, column 1: the document must be a mapping, not a list"},
      {"max_replicas: 99999999999999999999\n", "line 1, column 15: \"max_replicas\" must be an integer between"},
      {"max_replicas: 4294967296\n", "line 1, column 15: \"max_replicas\" must be an integer between"},
      {"max_replicas: three\n", "line 1, column 15: \"max_replicas\" must be an integer between"},
  };
  // Only the start of each message is compared, so the range wording after "between" is left open.
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value. It is refused just like a
  // 20-digit number and a word.
  for (const Case& tc : cases) {
    std::string path = Write(tc.text);
    auto c = ReadHaConfigYaml(path);
    ASSERT_FALSE(c.has_value()) << tc.text;
    EXPECT_THAT(c.error().text(), StartsWith(path + ": " + tc.want)) << tc.text;
  }
  // Write reused ha.yaml for every case, and each error is also logged with its full path.
  EXPECT_THAT(log_.text(), HasSubstr(dir_ + "/ha.yaml: line 2, column 10: \"image\" must be a text"));
}

// A description is a few lines; one that would take the reader unbounded time or memory is refused
// with the reason, before any of it is used.
TEST_F(ConfigFileTest, BombsDeepNestingAndHugeFilesAreRefused) {
  // The valid prefix means each refusal comes from the appended part, not from a missing cluster.
  const std::string valid = "clusters:\n- nodes: [127.0.0.1]\n  image: reg.test/kubernetes\n";
  struct Case {
    std::string text;
    std::string want;  // after "<path>: ", where a position ("line L, column C: ") is asked for
    // When true, the message need only start with a position and contain the reason. When false,
    // the whole message must match exactly.
    bool at_position;
  } cases[] = {
      {valid + testdata::kAliasBomb, "the document holds more than 100000 nodes, aliases counted in full", true},
      {valid + testdata::kSelfAlias, "line 4, column 14: alias of a node that contains it", false},
      {valid + testdata::DeepList(100), "line 4, column 70: collections nested deeper than 64 levels", false},
      {valid + testdata::HugeComment(),
       "YAML text of " + std::to_string(valid.size() + testdata::HugeComment().size()) +
           " bytes is larger than the limit of 1048576 bytes",
       false},
      // Found by the description fuzz target: a node text that is not UTF-8 read, but was written to the
      // masters' copy as escapes that read back as other characters.
      {"clusters:\n- nodes: [127.0.0.1, \"198.18.0.\xda\xdf" "3\"]\n", "line 2, column 32: the text is not UTF-8", false},
  };
  // The size case builds its expected byte count from the actual text, and 1048576 is 1 MiB.
  // DeepList(100) nests past the 64-level limit, and the reported column is where that depth is
  // crossed.
  for (const Case& tc : cases) {
    std::string path = Write(tc.text);
    auto c = ReadHaConfigYaml(path);
    ASSERT_FALSE(c.has_value()) << tc.want;
    if (tc.at_position) {
      EXPECT_THAT(c.error().text(), StartsWith(path + ": line "));
      EXPECT_THAT(c.error().text(), HasSubstr(tc.want));
    } else {
      EXPECT_EQ(c.error().text(), path + ": " + tc.want);
    }
  }
}

// Features are checked during the read itself: istio needs v1.12.0, so v1.11.3 makes
// ReadHaConfigYaml fail. The message is the bare feature message, without a path prefix.
TEST_F(ConfigFileTest, FeatureErrorsEndTheRead) {
  auto c = ReadHaConfigYaml(Write("clusters:\n- nodes: [127.0.0.1]\n  k8sversion: v1.11.3\n  features: istio=true\n"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "this feature [istio] requires minimum [v1.12.0] version");
}

// VerifyFeatures takes a comma-separated key=value text and a version. The cases show that spaces
// are trimmed, a trailing comma is allowed, values ignore case, 0 means false, and keys are
// case-sensitive. A false value below the minimum gives an empty map instead of an error, and
// "latest" fails the minimum.
TEST(VerifyFeaturesTest, ParsesItemsAgainstTheFeatureTable) {
  struct Case {
    std::string text;
    std::string version;
    std::map<std::string, bool> want;
    std::string error;  // empty when the parse succeeds
  } cases[] = {
      {"istio=true", "v1.12.5", {{"istio", true}}, ""},
      {"", "v1.12.5", {}, ""},
      {" istio = TRUE ,", "v1.12.5", {{"istio", true}}, ""},
      {"istio=0", "v1.14.3", {{"istio", false}}, ""},
      {"istio=false", "v1.11.3", {}, ""},
      {"istio=true", "v1.11.3", {}, "this feature [istio] requires minimum [v1.12.0] version"},
      {"istio=true", "latest", {}, "this feature [istio] requires minimum [v1.12.0] version"},
      {"istio=yes", "v1.12.5", {}, "invalid value [yes] for features key: istio, use [true|false] instead"},
      {"istio", "v1.12.5", {}, "missing bool value for features key:istio"},
      {"mesh=true", "v1.12.5", {}, "features: mesh is not a valid feature"},
      {"Istio=true", "v1.12.5", {}, "features: Istio is not a valid feature"},
      {"istio=true,mesh", "v1.12.5", {}, "missing bool value for features key:mesh"},
  };
  for (const Case& tc : cases) {
    auto got = VerifyFeatures(tc.text, tc.version);
    // An empty expected error marks a case that must succeed.
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().text();
      EXPECT_EQ(*got, tc.want) << tc.text;
    } else {
      ASSERT_FALSE(got.has_value()) << tc.text;
      EXPECT_EQ(got.error().text(), tc.error) << tc.text;
    }
  }
}

// The cases show that 1.12 and 1.13 are recognised by a "v1.12." or "v1.13." prefix. "v1.12.x"
// counts as 1.12, but "v1.12" and "1.12.10" count as neither. isCVEVersion holds for v1.12.10,
// v1.12.11 and v1.13.10, but not for v1.12.9, v1.14.10 or a non-numeric patch.
TEST(ClusterConfigTest, VersionAndModePredicates) {
  struct Case {
    std::string version;
    bool k112, k113, cve;
  } cases[] = {
      {"v1.12.10", true, false, true},  {"v1.12.11", true, false, true},  {"v1.13.10", false, true, true},
      {"v1.12.9", true, false, false},  {"v1.14.10", false, false, false}, {"v1.12.x", true, false, false},
      {"v1.12", false, false, false},   {"1.12.10", false, false, false},
  };
  for (const Case& tc : cases) {
    ClusterConfig c{.ImageVersion = tc.version};
    EXPECT_EQ(c.isKube1_12(), tc.k112) << tc.version;
    EXPECT_EQ(c.isKube1_13(), tc.k113) << tc.version;
    EXPECT_EQ(c.isCVEVersion(), tc.cve) << tc.version;
  }
  // Mode names are compared case-sensitively: "IPVS" enables neither mode, which is why
  // sanityCheck refuses it below.
  ClusterConfig ipvs{.KproxyMode = "ipvs"}, upper{.KproxyMode = "IPVS"}, ipt{.KproxyMode = "iptables"};
  EXPECT_TRUE(ipvs.isIpvsEnabled());
  EXPECT_FALSE(upper.isIpvsEnabled());
  EXPECT_FALSE(upper.isIptablesEnabled());
  EXPECT_TRUE(ipt.isIptablesEnabled());
}

// Fixture with a fake process runner. Any grep exits 1, meaning no match, and rpm reports kubeadm
// 1.12.10, so the version check inside sanityCheck prints no warning.
class SanityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn_.On("grep", testing::FakeAnswer{.exit_status = 1});
    spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.12.10-1.0.10.el7.x86_64\n"});
  }
  static ClusterConfig Masters(size_t n) {
    ClusterConfig c{.MyIp = kLocal, .VipIp = "10.0.0.100", .Image = "reg/kubernetes", .KproxyMode = "iptables"};
    c.Nodes.push_back(kLocal);
    for (size_t i = 1; i < n; ++i) c.Nodes.push_back("203.0.113." + std::to_string(i));
    c.SingleMaster = n == 1;
    return c;
  }
  testing::FakeSpawn spawn_;
  olog::ScopedConsoleCapture console_;
  olog::ScopedLogCapture log_;
};

// Each case breaks the first rule it meets. no_image also lacks MyIp, yet the image error is
// reported, so the image rule comes first. Two, four and seven masters fail the odd-count rule;
// one and three pass.
TEST_F(SanityCheckTest, RulesInOrder) {
  struct Case {
    std::string name;
    ClusterConfig config;
    bool lb;
    std::string error;
  };
  ClusterConfig no_image = Masters(3);
  no_image.Image = "";
  no_image.MyIp = "";
  ClusterConfig caps = Masters(1);
  caps.KproxyMode = "IPVS";
  ClusterConfig no_vip = Masters(3);
  no_vip.VipIp = "";
  ClusterConfig lb_without_flag = Masters(3);
  lb_without_flag.LoadBalancer = "10.0.0.200";
  ClusterConfig even_one_node = Masters(2);
  // Two nodes but marked single-master, so the master-count rule is skipped and the record passes.
  even_one_node.SingleMaster = true;  // a single-master record is not counted
  std::vector<Case> cases = {
      {"no image", no_image, false, "image: variable is not set"},
      {"mode in capitals", caps, false, "kube_proxy_mode needs either \"iptables\" or \"ipvs\""},
      {"two", Masters(2), false, "HA requires odd number of masters (3 or 5)"},
      {"four", Masters(4), false, "HA requires odd number of masters (3 or 5)"},
      {"seven", Masters(7), false, "HA requires odd number of masters (3 or 5)"},
      {"no vip", no_vip, false, "Please specify vip IP address for keepalived"},
      {"balancer without --lb", lb_without_flag, false, "Please run with (--lb) flag when using load_balancer"},
      {"--lb without balancer", Masters(3), true, "Please specify load_balancer IP address"},
      {"three", Masters(3), false, ""},
      {"three behind a balancer", lb_without_flag, true, ""},
      {"single", Masters(1), false, ""},
      {"single record", even_one_node, false, ""},
  };
  for (Case& tc : cases) {
    auto s = sanityCheck(tc.config, tc.lb);
    if (tc.error.empty()) {
      EXPECT_TRUE(s.has_value()) << tc.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value()) << tc.name;
      EXPECT_EQ(s.error().text(), tc.error) << tc.name;
      // Every refusal is also logged; log_ accumulates across the loop, so a substring check is
      // enough.
      EXPECT_THAT(log_.text(), HasSubstr(tc.error)) << tc.name;
    }
  }
  // No case has five masters, so no BETA warning may appear.
  EXPECT_THAT(console_.out(), ::testing::Not(HasSubstr("WARNING")));
}

// The record is checked as it is: the image location was normalised when the description was read.
TEST_F(SanityCheckTest, ChangesNothingAndWarnsAboutFiveMasters) {
  // Five masters pass with a warning. Validate returns the problem and warnings without printing,
  // while sanityCheck prints the warnings with a [WARNING] prefix.
  ClusterConfig c = Masters(5);
  c.Image = "reg/kubernetes/";
  // Image keeps its trailing slash, and comparing against this copy afterwards shows sanityCheck
  // neither normalises nor otherwise changes the record.
  const ClusterConfig before = c;
  const Findings found = Validate(c, false);
  EXPECT_FALSE(found.problem.has_value()) << *found.problem;
  EXPECT_EQ(found.warnings, std::vector<std::string>{"Deploying 5 master nodes is in BETA"});
  ASSERT_TRUE(sanityCheck(c, false).has_value());
  EXPECT_EQ(c, before);
  EXPECT_THAT(console_.out(), HasSubstr("[WARNING] Deploying 5 master nodes is in BETA"));

  // The warning met before a broken rule is still shown.
  c.VipIp = "";
  // Clearing the VIP breaks a rule checked after the five-master warning, so the result carries
  // both the problem and that one warning.
  EXPECT_EQ(Validate(c, false).problem, std::optional<std::string>("Please specify vip IP address for keepalived"));
  EXPECT_EQ(Validate(c, false).warnings.size(), 1u);
}

// An installed kubeadm 1.14.3 gives a tech-preview warning, and a failed rpm query gives a notice.
// Neither makes the check fail.
TEST_F(SanityCheckTest, VersionNoticeNeverFailsTheCheck) {
  ClusterConfig c = Masters(1);
  spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.14.3-0.1.el7.x86_64\n"});
  ASSERT_TRUE(sanityCheck(c, false).has_value());
  EXPECT_THAT(console_.out(),
              HasSubstr("[WARNING version] Current installed kubernetes version is in tech preview, use it at your own risk"));

  // A fresh capture, so the second expectations see only the second call's output.
  olog::ScopedConsoleCapture again;
  spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "package kubeadm is not installed", .exit_status = 1});
  ASSERT_TRUE(sanityCheck(c, false).has_value());
  EXPECT_THAT(again.out(), HasSubstr("Failed to validate kubernetes version "));
  EXPECT_THAT(again.out(), HasSubstr(", continuing cluster setup"));
}

TEST_F(ConfigFileTest, WrittenFileKeepsKeyOrderAndReadsBack) {
  Configuration config;
  Cluster c{.Name = "master", .VipIp = "", .Nodes = {"127.0.0.1", "203.0.113.2", "203.0.113.3"},
            .PodCIDR = "10.244.0.0/16", .Image = "reg/kubernetes", .ImageVersion = "v1.12.10",
            .Token = "null", .ApiBindPort = "6443", .KproxyMode = "iptables", .Features = "istio=true"};
  config.Clusters.push_back(c);
  config.MaxReplicas = 3;
  std::string path = dir_ + "/out.yaml";
  // The old content and mode 0600 show that the writer truncates the file and sets 0644 itself.
  std::ofstream(path) << "old content that must go";
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteConfigYaml(config, path).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = Slurp(path);
  // CoreDNS is unset in the Cluster, so it is not written; reading back gives an unset optional,
  // not true.
  EXPECT_EQ(text.find("coredns"), std::string::npos) << text;
  const char* keys[] = {"clusters:", "name:", "vip:", "nodes:", "private_key:", "user:", "pod_cidr:", "image:",
                        "k8sversion:", "load_balancer:", "token:", "apiserver_cert_extra_sans:", "service_cidr:",
                        "apiserver_bind_port:", "apiserver_advertise_address:", "kube_proxy_mode:", "features:",
                        "max_replicas:"};
  // Each key is searched from where the previous one was found, so any key written before its
  // predecessor is not found.
  size_t at = 0;
  for (const char* key : keys) {
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " out of order in\n" << text;
    at = found;
  }
  // loadConfig returns the raw Configuration, not the resolved record, so the written struct must
  // come back exactly, including the "null" token and the empty VIP.
  auto back = loadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, config) << text;

  // An explicit false is written and reads back as false, unlike the unset case above.
  config.Clusters[0].CoreDNS = false;
  ASSERT_TRUE(WriteConfigYaml(config, path).has_value());
  back = loadConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Clusters[0].CoreDNS, std::optional<bool>(false));
}

// Texts holding control characters are written quoted with escapes. Found by the description fuzz
// target: a node ending in a carriage return was written plain and read back without it.
TEST_F(ConfigFileTest, ControlCharactersSurviveAWrite) {
  Configuration config;
  // A tab, a trailing carriage return, byte 0x01 and DEL 0x7f must all read back byte for byte.
  config.Clusters.push_back(Cluster{.Name = "a\tb", .Nodes = {"198.18.0.4\r", "\x01x"}, .Image = "i\x7f"});
  const std::string path = dir_ + "/again.yaml";
  ASSERT_TRUE(WriteConfigYaml(config, path).has_value());
  auto back = loadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, config) << Slurp(path);
}

// The host's rpm answer picks the version and the image path: 1.14.3 gives kubernetes_developer,
// 1.12.10 gives kubernetes, and no kubeadm gives an error and no file.
TEST_F(ConfigFileTest, DefaultSingleMasterDescription) {
  testing::FakeSpawn spawn;
  spawn.On("grep", testing::FakeAnswer{.exit_status = 1});
  spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.14.3-0.1.el7.x86_64\n"});
  // The rpm package name kubeadm-1.14.3-0.1.el7.x86_64 yields v1.14.3.
  EXPECT_EQ(GetHostKubeadmVersion().value_or("error"), "v1.14.3");

  std::string path = dir_ + "/single.yaml";
  auto s = WriteDefaultConfig(path);
  // The result depends on the machine's network: without a default route the writer fails before
  // writing anything.
  if (!s) {
    // A host without a default route has no main address: nothing may be written then.
    EXPECT_THAT(s.error().text(), StartsWith("Failed to find host interface"));
    EXPECT_FALSE(fs::exists(path));
    return;
  }
  auto back = loadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->Clusters.size(), 1u);
  const Cluster& c = back->Clusters[0];
  EXPECT_EQ(c.Name, "master");
  EXPECT_EQ(c.Nodes.size(), 1u);
  EXPECT_EQ(c.ImageVersion, "v1.14.3");
  EXPECT_EQ(c.Image, std::string(CORVANE_DEFAULT_REGISTRY) + "/kubernetes_developer");
  EXPECT_EQ(c.ApiBindPort, "6443");
  EXPECT_EQ(c.PodCIDR, "10.244.0.0/16");
  EXPECT_EQ(c.KproxyMode, "iptables");
  EXPECT_FALSE(c.CoreDNS.has_value());
  // The default description reads back with MaxReplicas 0.
  EXPECT_EQ(back->MaxReplicas, 0);

  spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.12.10-1.0.10.el7.x86_64\n"});
  ASSERT_TRUE(WriteDefaultConfig(path).has_value());
  back = loadConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Clusters[0].Image, std::string(CORVANE_DEFAULT_REGISTRY) + "/kubernetes");

  spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = "package kubeadm is not installed", .exit_status = 1});
  // Removing the file first lets the final check show that the failing call created nothing.
  fs::remove(path);
  EXPECT_FALSE(WriteDefaultConfig(path).has_value());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvane::config
