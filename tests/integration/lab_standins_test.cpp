// The multi-master lab's stand-ins (tests/harness/lab/standins/) are shell scripts that shellcheck
// accepts for the shell their first line names (POSIX sh, or bash where builtins save processes),
// following the libraries they source; a broken stand-in would otherwise show only as a lab test
// failing far from its cause. The stand-in kubeadm plays the release of the installed kubeadm package:
// what each release reads, refuses and deploys is checked here on a node of its own, without a cluster.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/runner.hpp"
#include "harness/hosts/sandbox.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

TEST(LabStandinsTest, EveryStandInIsShellThatShellcheckAccepts) {
  const std::string dir = std::string(CORVANE_SOURCE_DIR) + "/tests/harness/lab/standins";
  std::vector<std::string> scripts;
  for (const auto& e : std::filesystem::directory_iterator(dir)) scripts.push_back(e.path().filename().string());
  ASSERT_GE(scripts.size(), 7u);
  for (const std::string& script : scripts) {
    std::ifstream in(dir + "/" + script);
    std::string first;
    std::getline(in, first);
    const std::string shell = first == "#!/bin/bash" ? "bash" : "sh";
    // Libraries (*.sh) are sourced, not run: they have no first line of their own.
    EXPECT_TRUE(first == "#!/bin/sh" || first == "#!/bin/bash" || script.ends_with(".sh")) << script << ": " << first;
    auto syntax = exec::Run(60, shell, {"-n", dir + "/" + script});
    EXPECT_TRUE(syntax.ok()) << script << ": " << utils::Join(syntax.err, "\n");
    // Run from the directory so that "source=lib.sh" directives resolve.
    auto check = exec::Run(60, "sh", {"-c", "cd \"$1\" && shellcheck -x --shell=\"$3\" \"$2\"", "sh", dir, script, shell});
    EXPECT_TRUE(check.ok()) << script << ":\n" << utils::Join(check.out, "\n");
  }
}

const std::string kStandins = std::string(CORVANE_SOURCE_DIR) + "/tests/harness/lab/standins/";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A node with the stand-in kubeadm and the kubeadm package of a release installed, and no cluster: what
// kubeadm decides from its configuration and its words alone.
class StandinKubeadm {
 public:
  explicit StandinKubeadm(const std::string& package) {
    box_.WriteFile("/usr/bin/kubeadm", Slurp(kStandins + "kubeadm"), 0755);
    box_.WriteFile("/var/lib/corvane-lab/lib.sh", Slurp(kStandins + "lib.sh"));
    box_.WriteFile("/var/lib/corvane-lab/kubeadm-release.sh", Slurp(kStandins + "kubeadm-release.sh"));
    // No API server answers: discovery gives up at once.
    box_.WriteFile("/var/lib/corvane-lab/env",
                   "LAB_ADDRESS=198.18.0.250\nLAB_API=https://127.0.0.1:9\nLAB_ETCD=etcd\nLAB_DISCOVERY_TIMEOUT=0\n");
    box_.WriteFile("/var/lib/corvane-standins/state/rpm/kubeadm", package + "\n");
  }
  testing::RunResult Run(const std::vector<std::string>& words, const std::string& config = "") const {
    if (!config.empty()) box_.WriteFile("/root/kubeadm.yaml", config);
    std::vector<std::string> argv = {"sh", "/usr/bin/kubeadm"};
    argv.insert(argv.end(), words.begin(), words.end());
    return box_.RunCommand(argv);
  }
  void Fault(const std::string& name, const std::string& text) const {
    box_.WriteFile("/var/lib/corvane-lab/faults/" + name, text);
  }

 private:
  testing::Sandbox box_;
};

std::string Package(const std::string& release) {
  if (release == "1.12") return "kubeadm-1.12.10-1.0.11.el7.x86_64";
  if (release == "1.13") return "kubeadm-1.13.12-1.0.1.el7.x86_64";
  return "kubeadm-1.14.3-1.0.1.el7.x86_64";
}

// Configuration documents of a version, with the cluster's part given.
std::string Documents(const std::string& version, const std::string& cluster = "") {
  if (version == "v1alpha2") {
    return "apiVersion: kubeadm.k8s.io/v1alpha2\nkind: MasterConfiguration\nkubernetesVersion: v1.12.10\n"
           "imageRepository: reg.lab/k8s\n" + cluster;
  }
  return "apiVersion: kubeadm.k8s.io/" + version + "\nkind: InitConfiguration\nbootstrapTokens:\n- token: abcdef.0123456789abcdef\n"
         "---\napiVersion: kubeadm.k8s.io/" + version + "\nkind: ClusterConfiguration\nkubernetesVersion: v1.13.12\n"
         "imageRepository: reg.lab/k8s\n" + cluster +
         "---\napiVersion: kubeproxy.config.k8s.io/v1alpha1\nkind: KubeProxyConfiguration\nmode: iptables\n";
}

const std::vector<std::string> kImagesList = {"config", "images", "list", "--config", "/root/kubeadm.yaml"};

std::string OldSpec(const std::string& version, const std::string& use) {
  return "your configuration file uses an old API spec: \"kubeadm.k8s.io/" + version + "\". Please use kubeadm " + use +
         " instead and run 'kubeadm config migrate --old-config old.yaml --new-config new.yaml', which will write the "
         "new, similar spec using a newer API version.\n";
}

// 1.12 reads v1alpha2 and v1alpha3 and knows no v1beta1; 1.13 reads v1alpha3 (converting it) and v1beta1;
// 1.14 reads v1beta1 only and sends v1alpha3 to "kubeadm config migrate"; each names the kubeadm that
// still reads an older version.
TEST(StandinKubeadmTest, EachReleaseReadsItsOwnConfigurationVersions) {
  const std::string deprecated =
      "your configuration file uses a deprecated API spec: \"kubeadm.k8s.io/v1alpha3\". Please use 'kubeadm config "
      "migrate --old-config old.yaml --new-config new.yaml', which will write the new, similar spec using a newer API "
      "version.\n";
  struct Case {
    std::string release, version, error;  // error: standard error, empty when read
  };
  const std::vector<Case> cases = {
      {"1.12", "v1alpha1", OldSpec("v1alpha1", "v1.11")},
      {"1.12", "v1alpha2", ""},
      {"1.12", "v1alpha3", ""},
      {"1.12", "v1beta1", "no kind \"InitConfiguration\" is registered for version \"kubeadm.k8s.io/v1beta1\" in scheme "
                          "\"k8s.io/kubernetes/cmd/kubeadm/app/apis/kubeadm/scheme/scheme.go:31\"\n"},
      {"1.13", "v1alpha2", OldSpec("v1alpha2", "v1.12")},
      {"1.13", "v1alpha3", ""},
      {"1.13", "v1beta1", ""},
      {"1.14", "v1alpha1", OldSpec("v1alpha1", "v1.11")},
      {"1.14", "v1alpha2", OldSpec("v1alpha2", "v1.12")},
      {"1.14", "v1alpha3", deprecated},
      {"1.14", "v1beta1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " " + c.version);
    StandinKubeadm kubeadm(Package(c.release));
    testing::RunResult r = kubeadm.Run(kImagesList, Documents(c.version));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("reg.lab/k8s/kube-apiserver:"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.out, "");
    }
  }
}

// The DNS add-on's images: up to 1.12 the CoreDNS gate picks the add-on, which 1.13 carries over when it
// converts a v1alpha3 document; from 1.13 a v1beta1 document names dns.type (CoreDNS when left out) and
// may name the images' repository and tag; the release's own versions fill in the rest.
TEST(StandinKubeadmTest, EachReleaseDeploysItsDnsAddOn) {
  const std::vector<std::string> kube_dns = {"k8s-dns-kube-dns", "k8s-dns-sidecar", "k8s-dns-dnsmasq-nanny"};
  struct Case {
    std::string release, version, cluster;
    std::vector<std::string> dns;  // the DNS images listed last
  };
  auto kubedns = [&](const std::string& repo, const std::string& tag) {
    std::vector<std::string> out;
    for (const std::string& name : kube_dns) out.push_back(repo + "/" + name + ":" + tag);
    return out;
  };
  const std::vector<Case> cases = {
      {"1.12", "v1alpha3", "", {"reg.lab/k8s/coredns:1.2.2"}},
      {"1.12", "v1alpha3", "featureGates:\n  CoreDNS: true\n", {"reg.lab/k8s/coredns:1.2.2"}},
      {"1.12", "v1alpha3", "featureGates:\n  CoreDNS: false\n", kubedns("reg.lab/k8s", "1.14.13")},
      {"1.12", "v1alpha2", "featureGates:\n  CoreDNS: false\n", kubedns("reg.lab/k8s", "1.14.13")},
      // A v1alpha3 document knows no dns section: 1.12 goes by the gate alone.
      {"1.12", "v1alpha3", "dns:\n  type: kube-dns\n", {"reg.lab/k8s/coredns:1.2.2"}},
      {"1.13", "v1alpha3", "", {"reg.lab/k8s/coredns:1.2.6"}},
      {"1.13", "v1alpha3", "featureGates:\n  CoreDNS: false\n", kubedns("reg.lab/k8s", "1.14.13")},
      {"1.13", "v1beta1", "", {"reg.lab/k8s/coredns:1.2.6"}},
      {"1.13", "v1beta1", "dns:\n  type: CoreDNS\n  imageRepository: reg.lab/k8s\n  imageTag: 1.3.1\n",
       {"reg.lab/k8s/coredns:1.3.1"}},
      {"1.13", "v1beta1", "dns:\n  type: kube-dns\n", kubedns("reg.lab/k8s", "1.14.13")},
      {"1.13", "v1beta1", "dns:\n  type: kube-dns\n  imageRepository: mirror.lab/dns\n  imageTag: 1.14.10\n",
       kubedns("mirror.lab/dns", "1.14.10")},
      {"1.14", "v1beta1", "", {"reg.lab/k8s/coredns:1.3.1"}},
      {"1.14", "v1beta1", "dns:\n  type: kube-dns\n", kubedns("reg.lab/k8s", "1.14.13")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " " + c.version + " " + c.cluster);
    StandinKubeadm kubeadm(Package(c.release));
    testing::RunResult r = kubeadm.Run(kImagesList, Documents(c.version, c.cluster));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = utils::Split(utils::TrimSpace(r.out), "\n");
    ASSERT_GT(lines.size(), c.dns.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.dns.size()), lines.end()), c.dns) << r.out;
    EXPECT_EQ(lines.at(lines.size() - c.dns.size() - 2), "reg.lab/k8s/pause:3.1") << r.out;
  }
}

// The CoreDNS gate is deprecated from 1.13: a v1beta1 document that still names it is refused, whatever
// its value; a v1alpha3 document has it converted away. 1.13 refuses a v1alpha3 etcd image it cannot
// split into repository, name and tag.
TEST(StandinKubeadmTest, ReleasesRefuseWhatTheyCannotRead) {
  struct Case {
    std::string release, version, cluster, error;
  };
  const std::vector<Case> cases = {
      {"1.13", "v1beta1", "featureGates:\n  CoreDNS: true\n",
       "featureGates: Invalid value: map[string]bool{\"CoreDNS\":true}: CoreDNS is not a valid feature name. Valid "
       "features are: [CoreDNS]\n"},
      {"1.14", "v1beta1", "featureGates:\n  CoreDNS: false\n",
       "featureGates: Invalid value: map[string]bool{\"CoreDNS\":false}: CoreDNS is not a valid feature name. Valid "
       "features are: [CoreDNS]\n"},
      {"1.13", "v1alpha3", "etcd:\n  local:\n    image: etcd\n",
       "Conversion Error: kubeadm does not support converting v1alpha3 configurations with etcd image without explicit "
       "repository or tag definition. Please fix the image name\n"},
      {"1.13", "v1alpha3", "etcd:\n  local:\n    image: reg.lab/k8s/etcd-amd64:3.2.24\n",
       "Conversion Error: kubeadm does not support converting v1alpha3 configurations with etcd imageName different "
       "than etcd. Please fix the image name\n"},
      {"1.13", "v1alpha3", "etcd:\n  local:\n    image: reg.lab/k8s/etcd:3.2.24\n", ""},
      {"1.12", "v1alpha3", "featureGates:\n  CoreDNS: true\netcd:\n  local:\n    image: etcd\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " " + c.version + " " + c.cluster);
    StandinKubeadm kubeadm(Package(c.release));
    testing::RunResult r = kubeadm.Run(kImagesList, Documents(c.version, c.cluster));
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.error);
  }
}

// Flags and commands of each release: a control-plane join with --experimental-control-plane from 1.12
// on, --certificate-key (join) and --experimental-upload-certs (init) from 1.14 only, the start script's
// "alpha phase" in 1.12 only, "upgrade node experimental-control-plane" from 1.13. A refused word fails
// before anything is done; an accepted one goes on (here to a fault that stops the join, or to the
// configuration's check).
TEST(StandinKubeadmTest, EachReleaseTakesItsOwnFlagsAndCommands) {
  const std::string join_stopped = "stopped after the words\n";
  const std::vector<std::string> join = {"join", "198.18.0.9:6443", "--token", "abcdef.0123456789abcdef",
                                         "--discovery-token-ca-cert-hash", "sha256:00", "--experimental-control-plane",
                                         "--ignore-preflight-errors=all"};
  auto with = [](std::vector<std::string> words, const std::string& word) {
    words.push_back(word);
    return words;
  };
  struct Case {
    std::string release;
    std::vector<std::string> words;
    std::string config;  // a configuration for --config
    std::string error;
  };
  const std::string v1alpha3 = Documents("v1alpha3");
  const std::vector<Case> cases = {
      {"1.12", join, "", join_stopped},
      {"1.13", join, "", join_stopped},
      {"1.14", join, "", join_stopped},
      {"1.13", with(join, "--certificate-key=0123"), "", "Error: unknown flag: --certificate-key\n"},
      {"1.14", with(join, "--certificate-key=0123"), "", join_stopped},
      {"1.12", with(join, "--control-plane"), "", "Error: unknown flag: --control-plane\n"},
      {"1.13", {"init", "--config", "/root/kubeadm.yaml", "--experimental-upload-certs"}, v1alpha3,
       "Error: unknown flag: --experimental-upload-certs\n"},
      {"1.14", {"init", "--config", "/root/kubeadm.yaml", "--experimental-upload-certs"}, v1alpha3,
       "your configuration file uses a deprecated API spec: \"kubeadm.k8s.io/v1alpha3\". Please use 'kubeadm config "
       "migrate --old-config old.yaml --new-config new.yaml', which will write the new, similar spec using a newer "
       "API version.\n"},
      {"1.13", {"alpha", "phase", "certs", "all", "--config", "/root/kubeadm.yaml"}, v1alpha3,
       "invalid subcommand: \"phase\"\n"},
      {"1.12", {"upgrade", "node", "experimental-control-plane"}, "", "invalid subcommand: \"experimental-control-plane\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " " + utils::Join(c.words, " "));
    StandinKubeadm kubeadm(Package(c.release));
    kubeadm.Fault("join-fails", utils::TrimSpace(join_stopped));
    testing::RunResult r = kubeadm.Run(c.words, c.config);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }

  for (const std::string release : {"1.12", "1.13", "1.14"}) {
    testing::RunResult r = StandinKubeadm(Package(release)).Run({"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Minor:\"" + release.substr(2) + "\""), std::string::npos) << r.out;
  }
  testing::RunResult none = StandinKubeadm("kubeadm-1.15.0-0.el7.x86_64").Run({"version"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no rules for kubeadm \"1.15.0\""), std::string::npos) << none.err;
}

// The kubelet service of a lab node (what the stand-in systemctl runs) ends its static pods when it stops,
// and a restart starts them again. Lab runs restart the kubelet in every `update` and stop it in every
// `kubeadm reset`: a stop that waits out a process which has already ended costs each of them seconds.
// The etcd pod here is `sleep`, which ends at once on SIGTERM, so a stop that takes seconds waited for
// nothing. The kubelet is the script's own child, which the script does not reap while the action runs,
// as a busy init reaps an orphan late: an ended process that nobody has reaped yet has ended all the same.
TEST(StandinKubeletTest, StopAndRestartEndThePodsWithoutWaitingOutTheirLimits) {
  struct Case {
    std::string action;
    bool pod_again;  // the pod runs again afterwards (a new process)
  };
  for (const Case& c : {Case{"stop", false}, Case{"restart", true}}) {
    SCOPED_TRACE(c.action);
    testing::Sandbox box;
    box.WriteFile("/var/lib/corvane-lab/lib.sh", Slurp(kStandins + "lib.sh"));
    box.WriteFile("/var/lib/corvane-lab/kubelet-pods", Slurp(kStandins + "kubelet-pods"), 0755);
    box.WriteFile("/var/lib/corvane-lab/kubelet-service", Slurp(kStandins + "kubelet"), 0755);
    box.WriteFile("/var/lib/corvane-lab/env", "LAB_ADDRESS=198.18.0.250\nLAB_API=https://127.0.0.1:9\nLAB_ETCD=sleep\n");
    box.WriteFile("/etc/kubernetes/manifests/etcd.yaml",
                  "apiVersion: v1\nkind: Pod\nspec:\n  containers:\n  - command:\n    - etcd\n    - \"600\"\n");
    // Prints "old pod alive" if the first pod outlived the action, then the pod's process afterwards
    // ("none" when no pod runs); the kubelet is stopped at the end in any case. A stop that waited out
    // its limit says so: the service on its error output, the kubelet in its log.
    const std::string script = R"sh(
L=/var/lib/corvane-lab
pod_pid() { n=0; while [ ! -s $L/pods/etcd.pid ] || [ "$(cat $L/pods/etcd.pid)" = "$1" ]; do
  n=$((n + 1)); [ $n -lt 100 ] || { echo none; return; }; sleep 0.1; done; cat $L/pods/etcd.pid; }
# A parent that never reaps: the shell that starts the kubelet becomes `sleep`.
sh -c 'setsid "$1/kubelet-pods" </dev/null >>"$1/kubelet.log" 2>&1 & echo $! > "$1/kubelet.pid"; exec sleep 600' sh $L &
holder=$!
old=$(pod_pid "")
$L/kubelet-service "$1"
if kill -0 "$old" 2>/dev/null; then echo "old pod alive"; fi
if [ "$1" = restart ]; then echo "pod $(pod_pid "$old")"; else echo "pod none"; fi
$L/kubelet-service stop
kill $holder
)sh";
    testing::RunResult r = box.RunCommand({"sh", "-c", script, "sh", c.action});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = box.ReadFile("/var/lib/corvane-lab/pods/kubelet.log");
    EXPECT_EQ(r.err.find("did not stop"), std::string::npos) << r.err;
    EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
    EXPECT_EQ(r.out.find("old pod alive"), std::string::npos) << r.out;
    std::istringstream out(r.out);
    std::string word, pod;
    out >> word >> pod;
    EXPECT_EQ(word, "pod") << r.out;
    EXPECT_EQ(pod != "none", c.pod_again) << r.out << box.ReadFile("/var/lib/corvane-lab/pods/kubelet.log");
  }
}

}  // namespace
}  // namespace corvane
