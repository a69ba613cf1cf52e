// The installed templates render into files the host tools accept: kubeadm documents of the right shape
// for every catalogue release and master count, keepalived configurations keepalived accepts, shell
// scripts the shells and shellcheck accept, a systemd drop-in systemd loads, and manifests kubectl can
// apply. Also checks that `cmake --install` lays the templates where the product reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/private_mounts.hpp"
#include <re2/re2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/cluster_config.hpp"
#include "config/kubeadm_render.hpp"
#include "config/render.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/hosts/sandbox.hpp"
#include "release/catalogue.hpp"
#include "util/strings.hpp"

namespace corvane::config {
namespace {

using corvane::testing::Slurp;

using ::testing::HasSubstr;
using corvane::testing::InPrivateMounts;
using ::testing::Not;
namespace fs = std::filesystem;

// kSupport is the template directory in the source tree. It ends in a slash so that file names can
// be appended directly.
const std::string kSource = CORVANE_SOURCE_DIR;
const std::string kSupport = kSource + "/share/corvane/";

// Every placeholder a renderer replaces; none may survive rendering ("INTERFACE" is the node's own).
const char* const kPlaceholders[] = {
    "VIPADDR", "STATE", "PRIORITY", "RANDOM", "VIRTUALIP", "LOADBALANCER", "ETCD0", "ETCD1", "ETCD2",
    "ETCD3", "ETCD4", "ETCDNAME", "ETCDIP", "ETCDCLUSTERS", "APIADVERTISE", "KUBE_REPO_PREFIX", "PODIP",
    "K8S_VERSION", "ETCD_IMAGE_TAG", "COREDNS_IMAGE_TAG", "TOKEN", "COREDNS", "TOK_DESCRIPTION", "REGISTRY"};

// Each placeholder gets its own expectation, so a file with several leftovers reports every one of
// them. The match is by substring, so any rendered word that merely contains a placeholder name
// fails as well.
void ExpectNoPlaceholder(const std::string& text, const std::string& what) {
  for (const char* p : kPlaceholders) EXPECT_THAT(text, Not(HasSubstr(p))) << what;
}

// ---- kubeadm documents -----------------------------------------------------------------------------
// A schema is YAML: a mapping lists the allowed keys with the schema of each value, a one-element list is
// a list of that schema, a scalar names a value type, and the key "*" matches any key.
const char* const kKubeadmSchemas = R"(
common-token: &token
  token: token
  description: text
  ttl: duration
  usages: [text]
  groups: [text]
common-node: &node
  name: text
  criSocket: path
  taints: [{key: text, value: text, effect: text}]
  kubeletExtraArgs: {"*": text}
common-endpoint: &endpoint
  advertiseAddress: ip
  bindPort: port
common-networking: &networking
  serviceSubnet: cidr
  podSubnet: cidr
  dnsDomain: text
kubeadm.k8s.io/v1alpha3/InitConfiguration:
  apiVersion: text
  kind: text
  bootstrapTokens: [*token]
  nodeRegistration: *node
  apiEndpoint: *endpoint
kubeadm.k8s.io/v1alpha3/ClusterConfiguration:
  apiVersion: text
  kind: text
  etcd:
    local:
      image: image
      dataDir: path
      extraArgs: {"*": text}
      serverCertSANs: [san]
      peerCertSANs: [san]
  networking: *networking
  kubernetesVersion: version
  controlPlaneEndpoint: hostport
  apiServerExtraArgs: {"*": text}
  controllerManagerExtraArgs: {"*": text}
  schedulerExtraArgs: {"*": text}
  apiServerCertSANs: [san]
  certificatesDir: path
  imageRepository: repository
  unifiedControlPlaneImage: image
  featureGates: {"*": bool}
  clusterName: text
kubeadm.k8s.io/v1beta1/InitConfiguration:
  apiVersion: text
  kind: text
  bootstrapTokens: [*token]
  nodeRegistration: *node
  localAPIEndpoint: *endpoint
kubeadm.k8s.io/v1beta1/ClusterConfiguration:
  apiVersion: text
  kind: text
  etcd:
    local:
      imageRepository: repository
      imageTag: tag
      dataDir: path
      extraArgs: {"*": text}
      serverCertSANs: [san]
      peerCertSANs: [san]
  networking: *networking
  kubernetesVersion: version
  controlPlaneEndpoint: hostport
  apiServer:
    certSANs: [san]
    extraArgs: {"*": text}
    timeoutForControlPlane: duration
  controllerManager: {extraArgs: {"*": text}}
  scheduler: {extraArgs: {"*": text}}
  dns:
    type: dnstype
    imageRepository: repository
    imageTag: tag
  certificatesDir: path
  imageRepository: repository
  useHyperKubeImage: bool
  featureGates: {"*": bool}
  clusterName: text
kubeproxy.config.k8s.io/v1alpha1/KubeProxyConfiguration:
  apiVersion: text
  kind: text
  mode: proxymode
)";

// The 16-byte buffer fits either result: 4 bytes for IPv4, 16 for IPv6. A string is accepted if it
// parses as either family.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Checks one scalar against a value type; returns the complaint or "".
std::string CheckScalar(const YAML::Node& v, const std::string& type) {
  // A list or mapping where the schema wants a scalar fails before any type is looked at.
  if (!v.IsScalar()) return "not a scalar";
  const std::string s = v.Scalar();
  bool tagged_text = v.Tag() == "!";  // quoted in the source: a text whatever it looks like
  auto matches = [&](const char* re) { return RE2::FullMatch(s, re); };
  // For "text", the only rule is that the value is not empty.
  if (type == "text") return s.empty() ? "empty" : "";
  // A path must start with "/": "etc/kubernetes" fails, while "/" alone passes.
  if (type == "path") return matches(R"(/[A-Za-z0-9_./-]*)") ? "" : "not an absolute path";
  // A quoted "true" carries the "!" tag, so it is text rather than a boolean and fails here. The
  // same holds for ports.
  if (type == "bool") return !tagged_text && matches("true|false") ? "" : "not a boolean";
  if (type == "port") {
    long long p = 0;
    // The port must parse as an integer from 1 to 65535: "0", "65536" and "64x3" fail.
    return !tagged_text && utils::ParseInt(s, p) && p > 0 && p < 65536 ? "" : "not a port number";
  }
  if (type == "ip") return IsIP(s) ? "" : "not an IP address";
  // Besides an IP, a lowercase DNS name passes if it starts and ends with a letter or digit.
  // "api.dns.test" passes; "Api" and "-x" fail.
  if (type == "san") return IsIP(s) || matches(R"([a-z0-9]([-a-z0-9.]*[a-z0-9])?)") ? "" : "not an address or DNS name";
  if (type == "cidr") {
    auto slash = s.find('/');
    long long bits = -1;
    return slash != std::string::npos && IsIP(s.substr(0, slash)) && utils::ParseInt(s.substr(slash + 1), bits) &&
                   bits >= 0 && bits <= 128
               ? ""
               : "not a CIDR";
  }
  if (type == "hostport") {
    auto colon = s.rfind(':');
    long long p = 0;
    return colon != std::string::npos && IsIP(s.substr(0, colon)) && utils::ParseInt(s.substr(colon + 1), p) && p > 0 &&
                   p < 65536
               ? ""
               : "not host:port";
  }
  // A duration is one or more number-and-unit pairs, for example "24h0m0s" or "500ms".
  if (type == "duration") return matches(R"(([0-9]+(h|m|s|ms))+)") ? "" : "not a duration";
  // A token is six lowercase letters or digits, a dot, then sixteen more.
  if (type == "token") return matches(R"([a-z0-9]{6}\.[a-z0-9]{16})") ? "" : "not a bootstrap token";
  // Only the 1.12, 1.13 and 1.14 lines pass, with an optional suffix: "v1.12.10" passes, while
  // "v1.15.0" and "1.13.12" fail.
  if (type == "version") return matches(R"(v1\.1[234]\.[0-9]+(-[0-9A-Za-z.]+)?)") ? "" : "not a release version";
  // A tag has at most 128 characters and does not begin with a dot or a dash.
  if (type == "tag") return matches(R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,127})") ? "" : "not an image tag";
  // A repository is a host, an optional port and zero or more path parts, for example
  // "reg.test:5000/kubernetes".
  if (type == "repository") return matches(R"([a-z0-9.-]+(:[0-9]+)?(/[a-z0-9._-]+)*)") ? "" : "not a repository";
  if (type == "image") {
    // Unlike a repository, an image needs at least one path part and a tag.
    // "reg.test:5000/k8s/etcd:3.4.3" passes; "etcd:3.4.3" fails.
    return matches(R"([a-z0-9.-]+(:[0-9]+)?(/[a-z0-9._-]+)+:[A-Za-z0-9_][A-Za-z0-9_.-]*)") ? "" : "not an image";
  }
  if (type == "proxymode") return matches("iptables|ipvs") ? "" : "not a proxy mode";
  if (type == "dnstype") return matches("CoreDNS|kube-dns") ? "" : "not a DNS type";
  // A type name the schema uses but this function lacks becomes a complaint, so a misspelt schema
  // type shows up as failures.
  return "unknown schema type " + type;
}

// The value and its schema are walked together, and the schema's shape picks the rule. Each
// problem is recorded under a dotted path such as "ClusterConfiguration.etcd.local.image".
void CheckAgainst(const YAML::Node& v, const YAML::Node& schema, const std::string& where,
                  std::vector<std::string>& problems) {
  if (schema.IsScalar()) {
    std::string complaint = CheckScalar(v, schema.Scalar());
    // A non-scalar value is shown as "?" in the message.
    if (!complaint.empty()) problems.push_back(where + " = '" + (v.IsScalar() ? v.Scalar() : "?") + "': " + complaint);
    return;
  }
  if (schema.IsSequence()) {
    // push_back returns void, so this records the problem and stops. An empty list passes, and
    // every element is checked against the schema's first element.
    if (!v.IsSequence()) return problems.push_back(where + ": not a list");
    for (size_t i = 0; i < v.size(); ++i) CheckAgainst(v[i], schema[0], where + "[" + std::to_string(i) + "]", problems);
    return;
  }
  // Only keys present in the document are checked. Schema fields the document leaves out are never
  // required; a key the schema lacks is an error.
  if (!v.IsMap()) return problems.push_back(where + ": not a mapping");
  for (const auto& kv : v) {
    const std::string key = kv.first.Scalar();
    // An exact key in the schema takes precedence over the "*" wildcard.
    YAML::Node sub = schema[key] ? schema[key] : schema["*"];
    if (!sub) {
      problems.push_back(where + "." + key + ": no such field");
      continue;
    }
    CheckAgainst(kv.second, sub, where + "." + key, problems);
  }
}

// Checks every document of a rendered kubeadm file; returns the documents by kind.
std::map<std::string, YAML::Node> CheckKubeadmFile(const std::string& text, const std::string& group_version,
                                                   const std::string& what) {
  // The schemas are parsed once and reused by every call.
  static const YAML::Node schemas = YAML::Load(kKubeadmSchemas);
  std::map<std::string, YAML::Node> by_kind;
  std::vector<YAML::Node> docs;
  try {
    // A file that is not YAML gives one failure and an empty map. The caller's later lookups then
    // find nothing.
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << what << ": " << e.what() << "\n" << text;
    return by_kind;
  }
  for (const YAML::Node& doc : docs) {
    // The schema key is apiVersion and kind joined by a slash, for example
    // "kubeadm.k8s.io/v1beta1/ClusterConfiguration". A missing field leaves its part empty, and no
    // schema matches.
    std::string key = doc["apiVersion"].as<std::string>("") + "/" + doc["kind"].as<std::string>("");
    YAML::Node schema = schemas[key];
    if (!schema) {
      ADD_FAILURE() << what << ": unexpected document " << key;
      continue;
    }
    std::vector<std::string> problems;
    CheckAgainst(doc, schema, doc["kind"].as<std::string>(), problems);
    EXPECT_THAT(problems, ::testing::IsEmpty()) << what << "\n" << text;
    // A second document of the same kind replaces the first in the returned map.
    by_kind[doc["kind"].as<std::string>()] = doc;
  }
  // All three kinds must appear in every file, whatever the release.
  for (const char* kind : {"InitConfiguration", "ClusterConfiguration", "KubeProxyConfiguration"}) {
    EXPECT_TRUE(by_kind.count(kind)) << what << ": no " << kind;
  }
  if (by_kind.count("ClusterConfiguration")) {
    // Only the ClusterConfiguration document's group version is compared with the one expected for
    // the release.
    EXPECT_EQ(by_kind["ClusterConfiguration"]["apiVersion"].as<std::string>(), group_version) << what;
  }
  return by_kind;
}

// This is the kubeadm package version the fake rpm reports for a row: the row's maximum version if
// it has one, else the release without its "v" plus "-1.0.99". For example, "v1.13.12" becomes
// "1.13.12-1.0.99".
std::string PackageFor(const release::Image& row) {
  if (!row.MaxKubeadmVersion.empty()) return row.MaxKubeadmVersion;
  return row.Release.substr(1) + "-1.0.99";
}

TEST(KubeadmTemplatesTest, EveryReleaseAndMasterCountRendersValidDocuments) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  testing::FakeSpawn spawn;
  // Every grep the renderer runs answers with exit status 1, which grep uses for no match.
  spawn.On("grep", testing::FakeAnswer{.exit_status = 1});
  const std::vector<std::string> all_nodes = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  int rendered = 0;
  for (const release::Image& row : release::BuiltInReleaseImages()) {
    const std::string kubeadm = PackageFor(row);
    // The answer is replaced for each row, so the renderer sees the kubeadm package that matches
    // the release being rendered.
    spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-" + kubeadm + ".el7.x86_64\n"});
    // Three master counts times two balancer settings give six renders per row, the count checked
    // at the end.
    for (size_t n : {1u, 3u, 5u}) {
      for (bool balancer : {false, true}) {
        // A fresh directory for each render means no file left from an earlier render can be read
        // by this one.
        char tmpl[] = "/tmp/templates-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const std::string out = std::string(tmpl) + "/";
        // Nodes takes the first n addresses, so MyIp is always the first node.
        ClusterConfig c{.Nodes = {all_nodes.begin(), all_nodes.begin() + n}, .MyIp = "10.0.0.1",
                        .VipIp = "10.0.0.100", .PodCIDR = "10.244.0.0/16", .Image = "reg.test:5000/kubernetes",
                        .ImageVersion = row.Release, .ApiBindPort = "6443",
                        .CoreDNS = !balancer || row.KubeDNS.empty(),  // kube-dns where the release has it
                        .SingleMaster = n == 1, .KproxyMode = balancer ? "ipvs" : "iptables"};
        if (balancer) {
          c.LoadBalancer = "10.0.0.200";
          c.ApiExtraSans = "10.0.0.5,10.0.0.6";
          c.ServiceCIDR = "10.100.0.0/16";
        }
        const std::string what = row.Release + " (" + kubeadm + ") " + std::to_string(n) + " masters" +
                                 (balancer ? " behind a balancer" : "");
        auto s = ReplaceKubeConf(c, kSupport, out);
        ASSERT_TRUE(s.has_value()) << what << ": " << s.error().text();
        // For a 1.12 release, the etcd step also runs on the same output directory before the
        // files are read.
        if (c.isKube1_12()) {
          ASSERT_TRUE(ReplaceEtcdConfV2(c, out).has_value()) << what;
        }

        // Each node gets its own file, named after its address.
        for (size_t i = 0; i < n; ++i) {
          const std::string text = Slurp(out + "kubeadm-config-" + c.Nodes[i]);
          ExpectNoPlaceholder(text, what);
          auto docs = CheckKubeadmFile(text, c.isKube1_12() ? "kubeadm.k8s.io/v1alpha3" : "kubeadm.k8s.io/v1beta1",
                                       what + " node " + c.Nodes[i]);
          YAML::Node cluster = docs["ClusterConfiguration"];
          YAML::Node sans = c.isKube1_12() ? cluster["apiServerCertSANs"] : cluster["apiServer"]["certSANs"];
          std::vector<std::string> want(c.Nodes.begin(), c.Nodes.end());
          if (n == 1) want.clear();
          if (balancer) want.insert(want.end(), {"10.0.0.5", "10.0.0.6"});
          want.push_back(n == 1 ? c.MyIp : (balancer ? "10.0.0.200" : c.VipIp));
          EXPECT_EQ(sans.as<std::vector<std::string>>(), want) << what;
          EXPECT_EQ(docs["KubeProxyConfiguration"]["mode"].as<std::string>(), c.KproxyMode) << what;
          if (c.isKube1_12()) {
            EXPECT_EQ(cluster["featureGates"]["CoreDNS"].as<bool>(), c.CoreDNS) << what;
            YAML::Node args = cluster["etcd"]["local"]["extraArgs"];
            // Node i is named etcd<i+1>. The first node starts a "new" cluster and the others join
            // an "existing" one; its initial-cluster lists i+1 members, so the third node lists
            // three.
            EXPECT_EQ(args["name"].as<std::string>(), "etcd" + std::to_string(i + 1)) << what;
            EXPECT_EQ(args["initial-cluster-state"].as<std::string>(), i == 0 ? "new" : "existing") << what;
            std::vector<std::string> members = utils::Split(args["initial-cluster"].as<std::string>(), ",");
            EXPECT_EQ(members.size(), i + 1) << what;
          } else {
            // v1beta1 documents have no featureGates; the DNS type and tag are set under dns
            // instead.
            EXPECT_FALSE(cluster["featureGates"]) << what;
            EXPECT_EQ(cluster["dns"]["type"].as<std::string>(), c.CoreDNS ? "CoreDNS" : "kube-dns") << what;
            EXPECT_EQ(cluster["dns"]["imageTag"].as<std::string>(), c.CoreDNS ? row.CoreDNS : row.KubeDNS) << what;
            EXPECT_EQ(cluster["etcd"]["local"]["imageTag"].as<std::string>(), row.Etcd) << what;
          }
          YAML::Node init = docs["InitConfiguration"];
          YAML::Node endpoint = c.isKube1_12() ? init["apiEndpoint"] : init["localAPIEndpoint"];
          // advertiseAddress appears only for a single master.
          EXPECT_EQ(endpoint["advertiseAddress"].IsDefined(), n == 1) << what;
        }
        fs::remove_all(tmpl);
        ++rendered;
      }
    }
  }
  // Six renders per catalogue row.
  EXPECT_EQ(rendered, static_cast<int>(release::BuiltInReleaseImages().size()) * 6);
}

// ---- keepalived, health check, kubelet setting -----------------------------------------------------

TEST(KeepalivedTemplatesTest, RenderedConfigurationsPassKeepalivedsConfigTest) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  testing::Sandbox sb;
  // The output goes into the sandbox's /tmp, so the keepalived runs below see the same files.
  const std::string out = sb.HostPath("/tmp") + "/";
  for (size_t n : {3u, 5u}) {
    ClusterConfig c{.Nodes = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, .VipIp = "10.0.0.100",
                    .ApiBindPort = "7443"};
    // The five addresses are cut down to the n masters of this round.
    c.Nodes.resize(n);
    ASSERT_TRUE(ReplaceHAConf(c, kSupport, out).has_value());
    // The node's own step: the check script under /etc/keepalived, the interface name filled in.
    sb.WriteFile("/etc/keepalived/check_apiserver.sh", Slurp(out + "check_apiserver.sh"), 0755);
    for (const std::string& node : c.Nodes) {
      std::string text = Slurp(out + "keepalived-" + node);
      ExpectNoPlaceholder(text, node);
      // The node's interface placeholder becomes vr0, the bridge the test command creates.
      sb.WriteFile("/tmp/keepalived.conf", utils::ReplaceAll(text, "INTERFACE", "vr0"));
      // unshare -n gives the shell its own network namespace, so the bridge exists only for that
      // one check. keepalived -t only tests the configuration and does not start the daemon.
      auto r = sb.RunCommand({"unshare", "-n", "sh", "-c",
                              "ip link add vr0 type bridge && ip link set vr0 up && keepalived -t -f /tmp/keepalived.conf"});
      EXPECT_EQ(r.status, 0) << node << " of " << n << ":\n" << r.err << r.out;
    }
    // The same check refuses the file while the node has not filled in its interface.
    sb.WriteFile("/tmp/keepalived.conf", Slurp(out + "keepalived-10.0.0.2"));
    auto r = sb.RunCommand({"unshare", "-n", "sh", "-c",
                            "ip link add vr0 type bridge && ip link set vr0 up && keepalived -t -f /tmp/keepalived.conf"});
    // With INTERFACE left in, the same check must fail.
    EXPECT_NE(r.status, 0);
  }
}

TEST(ShellTemplatesTest, ScriptsPassShAndShellcheck) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  char tmpl[] = "/tmp/templates-sh-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/";
  ClusterConfig c{.Nodes = {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, .VipIp = "10.0.0.100", .Image = "reg.test:5000/kubernetes",
                  .ApiBindPort = "6443"};
  // This renders the check script and the pod image files, including the drop-in used further
  // down.
  ASSERT_TRUE(ReplaceHAConf(c, kSupport, out).has_value());
  ASSERT_TRUE(ReplacePodImage(c, kSupport, out).has_value());
  fs::copy_file(kSupport + "kubelet-sysconfig", out + "kubelet-sysconfig-template");
  // The test itself renders kubelet-sysconfig by replacing REGISTRY with the image repository.
  std::string sysconfig = utils::ReplaceAll(Slurp(out + "kubelet-sysconfig-template"), "REGISTRY", c.Image);
  std::ofstream(out + "kubelet-sysconfig") << sysconfig;
  ExpectNoPlaceholder(sysconfig, "kubelet-sysconfig");
  ExpectNoPlaceholder(Slurp(out + "check_apiserver.sh"), "check_apiserver.sh");

  // Both the raw template and the rendered copy of the check script must pass.
  for (const std::string& script :
       {kSupport + "check_apiserver.sh", out + "check_apiserver.sh", kSupport + "envcheck.sh", kSupport + "backup.sh",
        kSupport + "etcd-backup.sh", kSupport + "extract.sh", kSupport + "etcd-extract.sh", kSupport + "restore.sh"}) {
    // sh -n only parses the script. shellcheck then lints it as POSIX sh, and its findings go to
    // standard output.
    auto sh = exec::Run(60, "sh", {"-n", script});
    EXPECT_TRUE(sh.ok()) << script << ": " << utils::Join(sh.err, "\n");
    auto check = exec::Run(60, "shellcheck", {"--shell=sh", script});
    EXPECT_TRUE(check.ok()) << script << ":\n" << utils::Join(check.out, "\n");
  }
  // The environment file reads as plain assignments.
  auto env = exec::Run(60, "sh", {"-c", ". \"$1\" && printf %s \"$KUBELET_EXTRA_ARGS\"", "sh", out + "kubelet-sysconfig"});
  ASSERT_TRUE(env.ok());
  // The expected value is the registry followed by "/pause:3.1".
  EXPECT_EQ(env.Stdout(), "--pod-infra-container-image=reg.test:5000/kubernetes/pause:3.1");

  // systemd loads the drop-in without complaint.
  fs::create_directories(out + "kubelet.service.d");
  fs::copy_file(out + "20-pod-infra-image.conf", out + "kubelet.service.d/20-pod-infra-image.conf");
  ExpectNoPlaceholder(Slurp(out + "20-pod-infra-image.conf"), "20-pod-infra-image.conf");
  // A minimal unit whose ExecStart uses the variable. systemd-analyze picks up the
  // kubelet.service.d directory beside it.
  std::ofstream(out + "kubelet.service") << "[Unit]\nDescription=kubelet\n[Service]\nExecStart=/bin/true $KUBELET_EXTRA_ARGS\n";
  auto verify = exec::Run(60, "sh", {"-c", "SYSTEMD_LOG_LEVEL=debug systemd-analyze verify \"$1\" 2>&1", "sh",
                                     out + "kubelet.service"});
  // The report gathers every output of the check, with standard error folded into standard output
  // by 2>&1.
  std::string report = verify.Stdout() + utils::Join(verify.out, "\n") + utils::Join(verify.err, "\n");
  EXPECT_THAT(report, HasSubstr("DropIn Path: " + out + "kubelet.service.d/20-pod-infra-image.conf"));
  // A line naming the drop-in followed by a colon counts as a complaint about it.
  EXPECT_THAT(report, Not(HasSubstr("20-pod-infra-image.conf:"))) << report;
  fs::remove_all(tmpl);
}

// ---- manifests -------------------------------------------------------------------------------------

// The environment script with stand-ins for the kernel and swap tools: every module it needs is
// loaded (the connection tracking module under either of its names), swap goes off, the verdict line is
// printed; a module that cannot load fails the script without the verdict.
TEST(ShellTemplatesTest, EnvironmentScriptPreparesTheNode) {
  char tmpl[] = "/tmp/envcheck-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string calls = dir + "/calls";
  for (const char* tool : {"modprobe", "swapoff", "sysctl"}) {
    std::ofstream(dir + "/" + tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << calls
                                    << "\ngrep -qx \"" << tool << " $*\" " << dir << "/refuse 2>/dev/null && exit 1\nexit 0\n";
    fs::permissions(dir + "/" + tool, fs::perms::owner_all);
  }
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"PATH=" + dir + ":/usr/bin:/bin", "sh", kSupport + "envcheck.sh"});
    auto r = exec::Run(60, "env", args);
    std::string recorded = Slurp(calls);
    // The calls file is removed after each run, so the next run's record starts empty.
    fs::remove(calls);
    return std::make_pair(r, recorded);
  };

  auto [plain, plain_calls] = run({});
  ASSERT_TRUE(plain.ok()) << utils::Join(plain.err, "\n");
  EXPECT_EQ(plain.Stdout(), "Successfully validated system settings");
  // Without arguments, overlay is loaded before br_netfilter, no IPVS module is loaded, and swap
  // is turned off.
  EXPECT_THAT(plain_calls, HasSubstr("modprobe overlay\nmodprobe br_netfilter\n"));
  EXPECT_THAT(plain_calls, Not(HasSubstr("ip_vs")));
  EXPECT_THAT(plain_calls, HasSubstr("swapoff -a\n"));

  // Refusing nf_conntrack_ipv4 makes the script fall back to the other name. The run still
  // succeeds, and nf_conntrack is loaded.
  std::ofstream(dir + "/refuse") << "modprobe nf_conntrack_ipv4\n";
  auto [ipvs, ipvs_calls] = run({"ipvs"});
  ASSERT_TRUE(ipvs.ok()) << utils::Join(ipvs.err, "\n");
  EXPECT_EQ(ipvs.Stdout(), "Successfully validated system settings");
  for (const char* m : {"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh", "nf_conntrack"}) {
    EXPECT_THAT(ipvs_calls, HasSubstr(std::string("modprobe ") + m + "\n"));
  }

  // The stream truncates the refuse file, so now only br_netfilter is refused. The script must
  // stop before the verdict and before swapoff.
  std::ofstream(dir + "/refuse") << "modprobe br_netfilter\n";
  auto [refused, refused_calls] = run({});
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(utils::Join(refused.out, "\n"), Not(HasSubstr("Successfully")));
  EXPECT_THAT(utils::Join(refused.err, "\n"), HasSubstr("cannot load kernel module br_netfilter"));
  EXPECT_THAT(refused_calls, Not(HasSubstr("swapoff")));
  fs::remove_all(dir);
}

// Each selector label must equal the pod template's label of that name, where a missing label
// reads as "". Every image must have the full repository-and-tag form, and every mount must name a
// volume the pod declares.
void CheckPodSpec(const YAML::Node& tmpl, const YAML::Node& selector, const std::string& what) {
  for (const auto& kv : selector["matchLabels"]) {
    EXPECT_EQ(tmpl["metadata"]["labels"][kv.first.Scalar()].as<std::string>(""), kv.second.Scalar()) << what;
  }
  std::set<std::string> volumes;
  for (const YAML::Node& v : tmpl["spec"]["volumes"]) volumes.insert(v["name"].as<std::string>());
  for (const char* list : {"initContainers", "containers"}) {
    for (const YAML::Node& c : tmpl["spec"][list]) {
      EXPECT_TRUE(RE2::FullMatch(c["image"].as<std::string>(""),
                                 R"([a-z0-9.-]+(:[0-9]+)?(/[a-z0-9._-]+)+:[A-Za-z0-9_][A-Za-z0-9_.-]*)"))
          << what << ": " << c["image"];
      for (const YAML::Node& m : c["volumeMounts"]) {
        EXPECT_TRUE(volumes.count(m["name"].as<std::string>())) << what << ": mount of unknown volume " << m["name"];
      }
    }
  }
}

TEST(ManifestTemplatesTest, RenderedManifestsAreWellFormedObjects) {
  char tmpl[] = "/tmp/templates-manifests-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/";
  testing::FakeSpawn spawn;
  spawn.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.13.12-1.0.1.el7.x86_64\n"});
  // Each manifest is rendered with two repositories: a test registry and the configured upstream
  // one.
  for (std::string image : {std::string("reg.test:5000/kubernetes"), std::string(CORVANE_UPSTREAM_REGISTRY)}) {
    ClusterConfig c{.PodCIDR = "172.16.0.0/12", .Image = image};
    ASSERT_TRUE(InPrivateMounts("/usr/local", [&] {
      fs::create_directories("/usr/local/share/kubeadm");
      // The flannel and dashboard manifests come from the build directory, not from the source
      // templates.
      for (const char* name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
        fs::copy_file(std::string(CORVANE_BUILD_DIR) + "/share/kubeadm/" + name, std::string("/usr/local/share/kubeadm/") + name);
      }
      olog::ScopedLogCapture log;
      return ReplaceAddOnFiles(c, out).has_value();
    }));
    for (const char* name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
      const std::string what = std::string(name) + " with " + image;
      std::vector<YAML::Node> docs = YAML::LoadAll(Slurp(out + name));
      ASSERT_FALSE(docs.empty()) << what;
      for (const YAML::Node& d : docs) {
        ASSERT_TRUE(d.IsMap()) << what;
        // Only v1, apps/v1 and rbac.authorization.k8s.io/v1 objects are accepted.
        EXPECT_TRUE(RE2::FullMatch(d["apiVersion"].as<std::string>(""), R"(v1|(apps|rbac\.authorization\.k8s\.io)/v1)"))
            << what << ": " << d["apiVersion"];
        EXPECT_TRUE(RE2::FullMatch(d["metadata"]["name"].as<std::string>(""), R"([a-z0-9]([-a-z0-9.]*[a-z0-9])?)"))
            << what;
        std::string kind = d["kind"].as<std::string>("");
        EXPECT_FALSE(kind.empty()) << what;
        if (kind == "DaemonSet" || kind == "Deployment") {
          CheckPodSpec(d["spec"]["template"], d["spec"]["selector"], what);
        }
        // The flannel config map must carry the pod CIDR as its network, and its first CNI plugin
        // must be flannel.
        if (kind == "ConfigMap" && d["data"]["net-conf.json"]) {
          auto net = nlohmann::json::parse(d["data"]["net-conf.json"].as<std::string>());
          EXPECT_EQ(net["Network"], "172.16.0.0/12") << what;
          auto cni = nlohmann::json::parse(d["data"]["cni-conf.json"].as<std::string>());
          EXPECT_EQ(cni["plugins"][0]["type"], "flannel") << what;
        }
      }
    }
  }
  fs::remove_all(tmpl);
}

// ---- installation ----------------------------------------------------------------------------------

TEST(InstallTest, CmakeInstallLaysTheTemplatesWhereTheProductReadsThem) {
  char tmpl[] = "/tmp/templates-install-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string prefix = tmpl;
  // The install goes into a temporary prefix, with a 300-second limit.
  auto r = exec::Run(300, "cmake", {"--install", CORVANE_BUILD_DIR, "--prefix", prefix});
  ASSERT_TRUE(r.ok()) << utils::Join(r.err, "\n");
  // The product reads /usr/local/share/kubeadm/corvane/ and /usr/local/share/kubeadm/.
  for (const char* name : {"keepalived.conf", "check_apiserver.sh", "kubeadm-config.yaml", "kubeadm-config-v2.yaml",
                           "20-pod-infra-image.conf", "kubelet-sysconfig", "envcheck.sh", "backup.sh", "etcd-backup.sh",
                           "extract.sh", "etcd-extract.sh", "restore.sh"}) {
    // Each installed template must match its source byte for byte.
    EXPECT_EQ(Slurp(prefix + "/share/kubeadm/corvane/" + name), Slurp(kSupport + name)) << name;
  }
  for (const char* name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
    // The manifests must match their copies in the build directory.
    EXPECT_EQ(Slurp(prefix + "/share/kubeadm/" + name), Slurp(std::string(CORVANE_BUILD_DIR) + "/share/kubeadm/" + name)) << name;
  }
  struct stat st {};
  for (const char* script : {"check_apiserver.sh", "envcheck.sh", "backup.sh", "etcd-backup.sh", "extract.sh",
                             "etcd-extract.sh", "restore.sh"}) {
    ASSERT_EQ(::stat((prefix + "/share/kubeadm/corvane/" + script).c_str(), &st), 0);
    // All three execute bits must be set on each installed script.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << script;
  }
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace corvane::config
