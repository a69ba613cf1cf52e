// The upgrade preview: its verdict from what the masters, the cluster and the registry say, through the
// process seam (rpm, yum), the remote seam (the other masters' answers), the API double and a registry
// double that answers the manifest requests; and that nothing it runs or asks changes anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/fakes/loopback_http_server.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/fakes/test_pki.hpp"
#include "upgrade/plan.hpp"
#include "upgrade/plan_probe.hpp"
#include "upgrade/registry_probe.hpp"

namespace corvane::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeAnswer;
using testing::FakeSpawn;
using testing::KubeApiDouble;

constexpr const char* kPlanTarget = "1.13.5-1.0.2";
constexpr const char* kOld = "1.12.7-1.0.1";
// SetUp writes the cluster record ha.yaml here. It lies under /usr/local, which SetUpTestSuite
// covers with a fresh tmpfs, so the file exists only in this process's mount namespace and starts
// empty for each test process.
constexpr const char* kRunDir = "/usr/local/share/kubeadm/run/kubeadm/";
// The key ha.yaml names as private_key for reaching the other masters. It is generated once per
// suite, also on the /usr/local tmpfs.
constexpr const char* kKey = "/usr/local/share/plan-test/id_test";

// Every image the 1.13.5 upgrade needs, as the catalogue gives them.
const std::vector<std::string> kImages = {
    "kube-apiserver:v1.13.5", "kube-controller-manager:v1.13.5", "kube-scheduler:v1.13.5", "kube-proxy:v1.13.5",
    "etcd:3.2.24",            "coredns:1.2.6",                   "pause:3.1",              "flannel:v0.10.0",
    "kubernetes-dashboard:v1.10.1"};

// A registry that answers manifest requests under "/v2/k8s/" for the images it holds, and records every
// request.
class RegistryDouble {
 public:
  // The handler is registered before Start, so no request reaches the server unhandled. It takes
  // any path under /v2/, records it, and answers 404 for anything outside "/v2/k8s/" or without
  // "/manifests/". A request outside the repository is therefore still logged, and
  // ExpectNothingChanged catches it.
  RegistryDouble() {
    server_.server().Get(R"(/v2/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test calls Hold and Requests from its
      // own, so all three take the same lock.
      std::lock_guard lock(mu_);
      requests_.push_back(req.method + " " + req.path);
      const std::string prefix = "/v2/k8s/";
      const std::size_t at = req.path.find("/manifests/");
      if (!req.path.starts_with(prefix) || at == std::string::npos) {
        res.status = 404;
        return;
      }
      // Repository name and tag are rebuilt into the catalogue form, e.g.
      // "/v2/k8s/etcd/manifests/3.2.24" gives "etcd:3.2.24", which is then looked up in held_.
      const std::string image =
          req.path.substr(prefix.size(), at - prefix.size()) + ":" + req.path.substr(at + std::string("/manifests/").size());
      res.status = held_.contains(image) ? 200 : 404;
      // The digest header is sent only with a hit, and its value is fixed.
      if (res.status == 200) res.set_header("Docker-Content-Digest", "sha256:00");
    });
    server_.Start();
  }
  // Replaces the held set outright rather than adding to it, so each case's Hold fully defines
  // what the registry has.
  void Hold(const std::vector<std::string>& images) {
    std::lock_guard lock(mu_);
    held_ = std::set<std::string>(images.begin(), images.end());
  }
  // Returns a copy, so the caller can iterate while the server keeps recording.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Host, port and the "/k8s" repository prefix, with no scheme; it is the value the config map
  // and "--registry=" carry, and the prefix matches the one the handler accepts.
  std::string Location() const { return "127.0.0.1:" + std::to_string(server_.port()) + "/k8s"; }

 private:
  // Guards held_ and requests_, which both the test thread and the server threads touch.
  std::mutex mu_;
  std::set<std::string> held_;
  std::vector<std::string> requests_;
  // Declared last, so it is destroyed before the mutex and sets its handler uses.
  testing::LoopbackHttpServer server_;
};

// What another master answers, as its own "--plan-node-json" run prints it.
NodeFacts Answer(const std::string& kubelet, bool kubectl_listed = true, bool holds_vip = false) {
  // kubeadm and kubectl are at the old version and kubelet as given. Every package is listed
  // unless kubectl_listed is false. etcd is healthy, and the VIP is held only when asked. node is
  // left empty: the decision test sets it, and ParseNodeFactsLine fills it from the address it is
  // given.
  NodeFacts n;
  n.packages = {{.name = "kubeadm", .installed = kOld, .listed = true},
                {.name = "kubelet", .installed = kubelet, .listed = true},
                {.name = "kubectl", .installed = kOld, .listed = kubectl_listed}};
  n.etcd_healthy = true;
  n.etcd_detail = "cluster_id:1 member_id:2 revision:3 raft_term:4";
  n.holds_vip = holds_vip;
  return n;
}

// One fixture instance per test, so the registry double, the remote answers and the remote log are
// shared by every case of a table test and must be reset per case.
class UpgradePlanTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The tmpfs mount must come after the call that gives the process its
  // own mount namespace, or it would cover this machine's real /usr/local. The key is made quietly
  // with an empty passphrase ("-N" "").
  static void SetUpTestSuite() {
    testing::PrivateEtcKubernetes();  // also gives this process its own mount namespace
    ASSERT_EQ(::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr), 0);
    fs::create_directories(fs::path(kKey).parent_path());
    testing::RunResult key =
        testing::RunToCompletion({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", kKey});
    ASSERT_EQ(key.status, 0) << key.out << key.err;
  }

  void SetUp() override {
    testing::PrivateEtcKubernetes();
    fs::create_directories(kRunDir);
    // This machine is the first master (127.0.0.1 is one of its addresses); the others are asked.
    std::ofstream(std::string(kRunDir) + "ha.yaml")
        << "clusters:\n- name: test\n  vip: 198.18.0.100\n"
           "  nodes: [\"127.0.0.1\", \"198.18.0.3\", \"198.18.0.4\"]\n"
           "  image: old.example.test\n  k8sversion: v1.12.7\n  private_key: "
        << kKey << "\n  user: root\n";
    // Every needed image starts out present; a table case removes some of them.
    registry_.Hold(kImages);
    answers_ = {{"198.18.0.3:22", Answer(kOld, true, true)}, {"198.18.0.4:22", Answer(kOld)}};
  }

  // A cluster with `running` running pods whose stored image repository is the registry double's.
  void Cluster(KubeApiDouble& cluster, int running) {
    // Pods are named p0 to p{running-1}, all in kube-system and Running. The table's default of 20
    // passes, while 19 is the "too few" case.
    for (int i = 0; i < running; ++i) cluster.AddPod("kube-system", "p" + std::to_string(i), "Running");
    // The stored ClusterConfiguration points imageRepository at the registry double, so the image
    // probes land there. Its kubernetesVersion matches kOld.
    cluster.PutKubeadmConfig(
        "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterConfiguration\nkubernetesVersion: v1.12.7\n"
        "imageRepository: " + registry_.Location() + "\n",
        "apiVersion: kubeadm.k8s.io/v1beta1\nkind: ClusterStatus\napiEndpoints: {}\n");
    // Written into the private /etc/kubernetes, so the preview reaches the API double instead of a
    // real cluster.
    std::ofstream("/etc/kubernetes/admin.conf") << cluster.AdminKubeconfig();
  }

  // This master's packages: kubeadm at the target, kubelet and kubectl as given; yum lists every target
  // package unless told otherwise.
  void LocalPackages(FakeSpawn& spawn, const std::string& kubelet, const std::string& unlisted = "") {
    // The rpm answers use the name-version.el7.x86_64 form. kubeadm is always at the target here,
    // while kubelet varies per case and kubectl stays old.
    spawn.On("rpm -q kubeadm", FakeAnswer{.out = std::string("kubeadm-") + kPlanTarget + ".el7.x86_64\n"});
    spawn.On("rpm -q kubelet", FakeAnswer{.out = "kubelet-" + kubelet + ".el7.x86_64\n"});
    spawn.On("rpm -q kubectl", FakeAnswer{.out = std::string("kubectl-") + kOld + ".el7.x86_64\n"});
    // Matched by the "yum list " prefix. With an empty `unlisted`, every spec is listed. Otherwise
    // the spec containing it fails with exit status 1 and yum's "No matching Packages" error.
    spawn.On("yum list ", [unlisted](const std::string& line) {
      if (!unlisted.empty() && line.find(unlisted) != std::string::npos) {
        return FakeAnswer{.out = "Loaded plugins: fastestmirror\n", .err = "Error: No matching Packages to list\n",
                          .exit_status = 1};
      }
      return FakeAnswer{.out = "Loaded plugins: fastestmirror\nAvailable Packages\n"};
    });
  }

  // The remote exec stays installed while the returned object lives. Each call is logged as
  // "address command". An address with no answer fails as if the command exited 1, standing in for
  // a master that lacks the option. A known one prints a warning line before the facts line, so
  // the parser has to find its line among other output.
  exec::ScopedRemoteSeam Seam() {
    return exec::ScopedRemoteSeam(exec::RemoteSeam{
        .exec = [this](const exec::SshConfig&, std::string_view address, std::string_view command) {
          remote_.push_back(std::string(address) + " " + std::string(command));
          auto it = answers_.find(std::string(address));
          if (it == answers_.end()) {
            return exec::RemoteOutput{.error = Error("Process exited with status 1")};
          }
          return exec::RemoteOutput{.Stdout = "[WARNING] this program is deprecated\n" + NodeFactsLine(it->second) + "\n"};
        }});
  }

  // Nothing the preview ran, asked or sent can change a node, the cluster or the registry.
  void ExpectNothingChanged(const FakeSpawn& spawn, KubeApiDouble& cluster) {
    // Only query commands may have run locally: rpm -q, yum list and grep.
    for (const std::string& c : spawn.commands_ran()) {
      EXPECT_TRUE(c.starts_with("rpm -q ") || c.starts_with("yum list ") || c.starts_with("grep ")) << c;
    }
    // Each remote call must be the node-facts query for the target and the VIP, nothing else.
    for (const std::string& r : remote_) {
      EXPECT_THAT(r, HasSubstr(":22 /usr/bin/corvane update --plan-node-json 1.13.5-1.0.2 198.18.0.100")) << r;
    }
    // The registry may only have seen HEAD manifest requests, never a GET of content or a push.
    for (const std::string& r : registry_.Requests()) {
      EXPECT_THAT(r, ::testing::MatchesRegex("HEAD /v2/k8s/[a-z-]+/manifests/[^/]+")) << r;
    }
    // The API double may only have seen reads.
    for (const std::string& r : cluster.Requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
  }

  RegistryDouble registry_;
  // Keyed by "address:22", the form the seam looks up; a missing key means the master cannot
  // answer.
  std::map<std::string, NodeFacts> answers_;
  // Cleared at the start of each table case, since the fixture outlives the cases.
  std::vector<std::string> remote_;
};

TEST_F(UpgradePlanTest, TheVerdictFollowsTheUpgradesOwnGates) {
  // Each case changes one thing from the passing defaults: 20 running pods, the local kubelet at
  // the old version, every spec listed and every image held.
  struct Case {
    std::string name;
    int running = 20;
    std::string local_kubelet = kOld;
    std::string unlisted;                 // a local yum spec yum does not list
    std::optional<NodeFacts> answer_4;    // 198.18.0.4's answer (unset: no answer at all)
    std::vector<std::string> missing;     // images taken out of the registry
    int status;
    std::vector<std::string> stops;       // every [STOP] line
  } cases[] = {
      {.name = "all good", .answer_4 = Answer(kOld), .status = 0, .stops = {}},
      {.name = "local kubelet already at the target",
       .local_kubelet = kPlanTarget,
       .answer_4 = Answer(kOld),
       .status = 1,
       .stops = {"[STOP] version skew 127.0.0.1: Cluster already upgraded (kubelet 1.13.5-1.0.2, target 1.13.5-1.0.2)"}},
      {.name = "other master's kubelet newer than the target",
       .answer_4 = Answer("1.14.3-1.0.0"),
       .status = 1,
       .stops = {"[STOP] version skew 198.18.0.4: Kubeadm has lower version than kubelet, upgrade not possible "
                 "(kubelet 1.14.3-1.0.0, target 1.13.5-1.0.2)"}},
      {.name = "an image missing",
       .answer_4 = Answer(kOld),
       .missing = {"etcd:3.2.24"},
       .status = 1,
       .stops = {"[STOP] images REGISTRY/etcd:3.2.24: not in the registry"}},
      {.name = "a package yum does not list here",
       .unlisted = "kubelet-1.13.5-1.0.2.el7",
       .answer_4 = Answer(kOld),
       .status = 1,
       .stops = {"[STOP] packages 127.0.0.1: yum does not list kubelet-1.13.5-1.0.2.el7"}},
      {.name = "a package yum does not list on another master",
       .answer_4 = Answer(kOld, false),
       .status = 1,
       .stops = {"[STOP] packages 198.18.0.4: yum does not list kubectl-1.13.5-1.0.2.el7"}},
      {.name = "too few running pods",
       .running = 19,
       .answer_4 = Answer(kOld),
       .status = 1,
       .stops = {"[STOP] running pods: Current pods count 19 (expected 20) ... please wait until all pods are in "
                 "Running state"}},
      {.name = "a master that cannot answer (an older corvane)",
       .status = 1,
       .stops = {"[STOP] master 198.18.0.4: cannot be asked: \"/usr/bin/corvane update --plan-node-json "
                 "1.13.5-1.0.2 198.18.0.100\" failed there: Process exited with status 1"}},
  };
  // Every case gets a fresh API double and process seam, but reuses the fixture's registry double
  // and answers_.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.clear();
    KubeApiDouble cluster;
    Cluster(cluster, c.running);
    FakeSpawn spawn;
    LocalPackages(spawn, c.local_kubelet, c.unlisted);
    if (c.answer_4) {
      answers_["198.18.0.4:22"] = *c.answer_4;
    } else {
      answers_.erase("198.18.0.4:22");
    }
    // Holds the catalogue minus the case's missing images, e.g. "etcd:3.2.24" leaves 8 of 9 held.
    std::vector<std::string> held = kImages;
    std::erase_if(held, [&](const std::string& i) { return std::ranges::find(c.missing, i) != c.missing.end(); });
    registry_.Hold(held);
    auto seam = Seam();
    // The registry double keeps its log across cases, so only requests made after this count
    // belong to the case.
    const std::size_t asked_before = registry_.Requests().size();
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;

    // The Result carries a failure of the run itself, while the int is the verdict: 0 goes ahead,
    // 1 stops.
    Result<int> status = handleUpdatePlan({"upgrade", "--plan"});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.status) << console.out();
    // The [STOP] lines are kept in printed order, so the comparison below also checks their order
    // and that no extra stop appears.
    std::vector<std::string> stops;
    std::istringstream lines(console.out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("[STOP]")) stops.push_back(line);
    }
    std::vector<std::string> want;
    for (std::string s : c.stops) {
      if (auto at = s.find("REGISTRY"); at != std::string::npos) s.replace(at, 8, registry_.Location());
      want.push_back(s);
    }
    EXPECT_EQ(stops, want) << console.out();
    EXPECT_THAT(console.out(), HasSubstr(c.status == 0 ? "The upgrade would go ahead; nothing was changed.\n"
                                                       : "The upgrade would stop ("));
    // Every image was asked about, whatever else stopped the upgrade.
    EXPECT_EQ(registry_.Requests().size() - asked_before, kImages.size());
    ExpectNothingChanged(spawn, cluster);
  }
}

// The JSON form, with the registry given on the command line and the "update" word, which the
// document echoes back as its action.
TEST_F(UpgradePlanTest, JsonIsOneDocumentWithTheFactsAndTheVerdict) {
  KubeApiDouble cluster;
  Cluster(cluster, 20);
  FakeSpawn spawn;
  LocalPackages(spawn, kOld);
  // Only the first catalogue image is held, so the other 8 are missing and the images gate alone
  // stops the upgrade.
  registry_.Hold({"kube-apiserver:v1.13.5"});
  auto seam = Seam();
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;

  Result<int> status = handleUpdatePlan({"update", "--registry=" + registry_.Location(), "--plan", "--json"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 1);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(console.out())) << console.out();
  EXPECT_EQ(doc["action"], "update");
  EXPECT_EQ(doc["target"], kPlanTarget);
  EXPECT_EQ(doc["target_release"], "v1.13.5");
  EXPECT_EQ(doc["registry"], registry_.Location());
  EXPECT_EQ(doc["virtual_ip"], "198.18.0.100");
  ASSERT_EQ(doc["masters"].size(), 3u);
  EXPECT_EQ(doc["masters"][0]["node"], "127.0.0.1");
  EXPECT_EQ(doc["masters"][0]["local"], true);
  // Index 1 is kubelet, at the old version, as LocalPackages reported it.
  EXPECT_EQ(doc["masters"][0]["packages"][1]["installed"], kOld);
  EXPECT_EQ(doc["masters"][0]["version_skew"]["ok"], true);
  EXPECT_EQ(doc["masters"][1]["holds_virtual_ip"], true);
  EXPECT_EQ(doc["masters"][1]["etcd"]["healthy"], true);
  EXPECT_EQ(doc["running_pods"]["ok"], true);
  ASSERT_EQ(doc["images"].size(), kImages.size());
  EXPECT_EQ(doc["images"][0]["present"], true);
  // Images follow the catalogue order, so index 1 is kube-controller-manager. Its reference is the
  // registry location, a slash, and the image.
  EXPECT_EQ(doc["images"][1]["present"], false);
  EXPECT_EQ(doc["images"][1]["reference"], registry_.Location() + "/kube-controller-manager:v1.13.5");
  EXPECT_EQ(doc["would_stop"], true);
  // One stop per missing image, 9 - 1 = 8, and nothing else stops.
  EXPECT_EQ(doc["stops"].size(), kImages.size() - 1);
  EXPECT_EQ(doc["stops"][0]["gate"], "images");
  // What the steps print ("Reading configuration file ...") stays off standard output but not out of the log.
  EXPECT_THAT(log.text(), HasSubstr("plan: target 1.13.5-1.0.2"));
  ExpectNothingChanged(spawn, cluster);
}

TEST_F(UpgradePlanTest, AMasterAnswersForItselfInOneLine) {
  FakeSpawn spawn;
  // kubectl's target spec is unlisted, and a more specific answer makes yum fail for kubeadm.
  LocalPackages(spawn, kOld, "kubectl-1.13.5-1.0.2.el7");
  spawn.On("yum list kubeadm", FakeAnswer{.err = "Cannot retrieve repository metadata\n", .exit_status = 1});
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // The node-facts query gets the target and the VIP as two bare arguments, and exits 0 even
  // though a spec is unlisted and yum failed: it reports and does not judge.
  Result<int> status = handleUpdatePlan({"upgrade", "--plan-node-json", kPlanTarget, "127.0.0.1"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  // The node is taken from the address given to the parser, not from anything in the output.
  auto facts = ParseNodeFactsLine(console.out(), "198.18.0.9");
  ASSERT_TRUE(facts) << facts.error().text() << console.out();
  EXPECT_EQ(facts->node, "198.18.0.9");
  ASSERT_EQ(facts->packages.size(), 3u);
  EXPECT_EQ(facts->packages[0].installed, kPlanTarget);
  // When yum fails, listed stays unknown and the error is kept, which differs from "not listed"
  // (packages[2]).
  EXPECT_FALSE(facts->packages[0].listed.has_value());
  EXPECT_THAT(facts->packages[0].listed_error, HasSubstr("Cannot retrieve repository metadata"));
  EXPECT_EQ(facts->packages[1].listed, std::optional<bool>(true));
  EXPECT_EQ(facts->packages[2].listed, std::optional<bool>(false));
  EXPECT_EQ(facts->holds_vip, std::optional<bool>(true));  // 127.0.0.1 is on the loopback interface
  EXPECT_FALSE(facts->etcd_healthy.has_value());           // no etcd TLS files on this node
  // Per package, rpm comes first and then yum for the target spec, in kubeadm, kubelet, kubectl
  // order; no other command runs.
  EXPECT_EQ(spawn.commands_ran(),
            (std::vector<std::string>{"rpm -q kubeadm", "yum list kubeadm-1.13.5-1.0.2.el7", "rpm -q kubelet",
                                      "yum list kubelet-1.13.5-1.0.2.el7", "rpm -q kubectl",
                                      "yum list kubectl-1.13.5-1.0.2.el7"}));
}

// What stops and what is only worth knowing, from facts alone.
TEST(UpgradePlanDecisionTest, OnlyTheUpgradesGatesStopIt) {
  // A passing base: the local master holds the VIP, the other does not, and the one image is
  // present with pods already checked. Each case changes one fact.
  auto base = [] {
    PlanFacts f{.word = "upgrade", .target = kPlanTarget, .registry = "reg.test/k8s", .vip = "198.18.0.100"};
    NodeFacts local = Answer(kOld, true, true);
    local.node = "198.18.0.2";
    local.local = true;
    NodeFacts other = Answer(kOld);
    other.node = "198.18.0.3";
    f.nodes = {local, other};
    f.images = {{.image = "pause:3.1", .present = true}};
    f.pods_checked = true;
    return f;
  };
  struct Case {
    std::string name;
    std::function<void(PlanFacts&)> change;
    std::vector<PlanReason> stops;
    std::vector<PlanReason> notes;
  } cases[] = {
      {"all good", [](PlanFacts&) {}, {}, {}},
      {"etcd member silent: a note",
       [](PlanFacts& f) {
         // An etcd member that does not answer is reported only as a note, under the master's
         // address.
         f.nodes[1].etcd_healthy = false;
         f.nodes[1].etcd_detail = "context deadline exceeded";
       },
       {},
       {{"etcd", "198.18.0.3", "the local etcd member does not answer: context deadline exceeded"}}},
      {"no master holds the virtual IP: a note",
       [](PlanFacts& f) { f.nodes[0].holds_vip = false; },
       {},
       {{"virtual IP", "198.18.0.100", "no master holds the virtual IP"}}},
      {"two hold it: a note",
       [](PlanFacts& f) { f.nodes[1].holds_vip = true; },
       {},
       {{"virtual IP", "198.18.0.100", "2 masters hold the virtual IP"}}},
      {"yum could not be asked",
       [](PlanFacts& f) {
         // Resetting listed while setting an error models yum that could not be asked; unlike a
         // note, this stops the upgrade.
         f.nodes[1].packages[0].listed.reset();
         f.nodes[1].packages[0].listed_error = "yum list: exit status 1";
       },
       {{"packages", "198.18.0.3", "yum could not be asked about kubeadm-1.13.5-1.0.2.el7: yum list: exit status 1"}},
       {}},
      {"kubelet not installed",
       [](PlanFacts& f) {
         // An empty installed value with an error means the version is unknown, and that stops
         // under version skew.
         f.nodes[1].packages[1].installed.clear();
         f.nodes[1].packages[1].installed_error = "exit status 1";
       },
       {{"version skew", "198.18.0.3", "kubelet version unknown: exit status 1"}},
       {}},
      {"registry unsafe for the command lines",
       [](PlanFacts& f) { f.registry = "reg.test/k8s;reboot"; },
       {{"registry", "reg.test/k8s;reboot", "invalid registry \"reg.test/k8s;reboot\""}},
       {}},
      {"registry unknown",
       [](PlanFacts& f) {
         // With no registry, the registry stop has an empty subject, and each image error stops
         // with an empty reference too.
         f.registry.clear();
         f.registry_error = "Failed to get image repository from the config map : refused";
         f.images = {{.image = "pause:3.1", .error = "no registry"}};
       },
       {{"registry", "", "Failed to get image repository from the config map : refused"},
        {"images", "", "could not be checked: no registry"}},
       {}},
      {"an image the registry could not be asked about",
       [](PlanFacts& f) { f.images = {{.image = "pause:3.1", .error = "registry reg.test answered 500"}}; },
       {{"images", "reg.test/k8s/pause:3.1", "could not be checked: registry reg.test answered 500"}},
       {}},
      {"no record",
       [](PlanFacts& f) {
         // With no cluster record, the pods were not checked, and only the record's own stop is
         // expected, not a pod-count stop.
         f.record_error = "stat ha.yaml: No such file or directory";
         f.pods_checked = false;
       },
       {{"cluster record", "", "stat ha.yaml: No such file or directory"}},
       {}},
  };
  // Every case starts from a fresh base, so one case's change cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFacts f = base();
    c.change(f);
    // The decision comes from the facts alone, with no process, remote or network call.
    const PlanDecision d = decidePlan(f);
    EXPECT_EQ(d.stops, c.stops);
    EXPECT_EQ(d.notes, c.notes);
  }
}

TEST(UpgradePlanOptionsTest, WordsOfThePreview) {
  // "--plan" is recognised wherever it appears among the arguments, but only as a whole word:
  // "--planx" is not a plan request.
  EXPECT_TRUE(IsPlanRequest({"--registry=r", "--plan"}));
  EXPECT_TRUE(IsPlanRequest({"--plan-node-json", kPlanTarget}));
  EXPECT_FALSE(IsPlanRequest({"--registry=r"}));
  EXPECT_FALSE(IsPlanRequest({"--planx"}));

  // Options are accepted in any order, and the registry value is taken after "=".
  auto o = ParsePlanOptions({"--json", "--plan", "--registry=reg.test/k8s"}, "upgrade");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->registry, "reg.test/k8s");
  EXPECT_FALSE(o->node_json);

  // "--plan-node-json" takes the next two arguments as target and VIP.
  auto n = ParsePlanOptions({"--plan-node-json", kPlanTarget, "198.18.0.100"}, "update");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(n->node_json);
  EXPECT_EQ(n->node_target, kPlanTarget);
  EXPECT_EQ(n->node_vip, "198.18.0.100");

  // An empty registry value, an unknown option and a stray word are each rejected. The error names
  // the second argument and the command word.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--plan", "--registry="}, {"--plan", "--assume=yes"}, {"--plan", "x"}}) {
    auto r = ParsePlanOptions(bad, "update");
    ASSERT_FALSE(r) << bad[1];
    EXPECT_EQ(r.error().text(), "unknown option \"" + bad[1] +
                                    "\" for update --plan (expected --registry=<registry> or --json)");
  }
  // "--plan-node-json" without its two values is an error.
  EXPECT_FALSE(ParsePlanOptions({"--plan-node-json"}, "update"));
}

TEST(UpgradePlanNodeLineTest, TheLineIsFoundAmongOtherOutputAndBadLinesAreNamed) {
  NodeFacts n = Answer(kOld);
  // An unknown listing with an error must survive the round trip as unknown, not turn into false.
  n.packages[2].listed.reset();
  n.packages[2].listed_error = "yum broke";
  // The answer line is found after a warning line and an unrelated JSON object, and equals the
  // original once the node is set from the address.
  auto back = ParseNodeFactsLine("[WARNING] deprecated\n{\"other\":1}\n" + NodeFactsLine(n) + "\n", "198.18.0.3");
  ASSERT_TRUE(back) << back.error().text();
  n.node = "198.18.0.3";
  EXPECT_EQ(*back, n);

  auto none = ParseNodeFactsLine("corvane upgrade Usage:\n", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no plan answer in the output");
  // This line is taken as an answer because it has plan_node, so its bad package type is an error
  // instead of being skipped.
  auto bad = ParseNodeFactsLine("{\"plan_node\":1,\"packages\":[{\"name\":3}]}\n", "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("invalid plan answer: "));
}

// Manifest requests against a registry that wants credentials, with those of the client configuration:
// over HTTPS (the registry's CA where the engine keeps it) they are sent, and the second image goes
// straight in with what worked for the first; over plain HTTP, to the registry or to a token service,
// neither the credentials nor a token they bought ever leave the probe.
TEST(RegistryProbeTest, CredentialsFromTheClientConfigurationOnlyOverHttps) {
  testing::PrivateEtcKubernetes();  // this process's own /etc, for the engine's CA directory
  // DOCKER_CONFIG is set for this test to a temp directory, where each case writes the client
  // configuration.
  const std::string config_dir = ::testing::TempDir() + "/plan-docker-config";
  fs::create_directories(config_dir + "/.docker");
  testing::ScopedEnv docker_config("DOCKER_CONFIG", config_dir);
  const testing::CertKey ca = testing::MakeCA("registry-ca");
  const testing::CertKey cert =
      IssueCert(ca, {.common_name = "127.0.0.1", .ip_sans = {"127.0.0.1"}, .server = true});
  const std::string basic = "Basic dXNlcjpzM2NyZXQ=";  // user:s3cret
  struct Case {
    std::string name;
    bool registry_tls;
    // With token_tls unset, the token service runs over plain HTTP but is never named in a
    // challenge.
    std::optional<bool> token_tls;  // a token service (over HTTPS or not), or HTTP basic
    bool creds;
    std::string error;  // empty: the held image is found and another is missing
  } cases[] = {
      {"basic over https", true, std::nullopt, true, ""},
      {"token over https", true, true, true, ""},
      {"basic without credentials", true, std::nullopt, false,
       "wants credentials and the Docker client configuration has none"},
      {"basic over plain http", false, std::nullopt, true, "wants credentials over plain HTTP (http://127.0.0.1:"},
      {"token over plain http", false, false, true, "wants credentials over plain HTTP (http://127.0.0.1:"},
      {"https registry, http token service", true, false, true,
       "wants credentials over plain HTTP (http://127.0.0.1:"},
      {"plain http registry, https token service", false, true, true,
       "wants credentials over plain HTTP (http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server built with the certificate serves HTTPS; one built without it serves plain HTTP.
    auto make_server = [&](bool tls) {
      return tls ? std::make_unique<testing::LoopbackHttpServer>(cert) : std::make_unique<testing::LoopbackHttpServer>();
    };
    auto registry = make_server(c.registry_tls);
    auto token_service = make_server(c.token_tls.value_or(false));
    std::mutex mu;
    std::vector<std::string> auth_seen;
    std::vector<std::string> auth_in_clear;  // what came over plain HTTP
    // Every Authorization header seen is logged. A non-empty one that arrived over plain HTTP is
    // also logged as sent in the clear, which the test forbids in every case.
    auto record = [&](bool tls, const std::string& line, const std::string& auth) {
      std::lock_guard lock(mu);
      auth_seen.push_back(line);
      if (!tls && !auth.empty()) auth_in_clear.push_back(line);
    };
    // The token service wants the basic credentials and returns the token "t0k"; anything else
    // gets a 401.
    token_service->server().Get(R"(/token)", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      record(c.token_tls.value_or(false), "token " + auth + " " + req.get_param_value("scope"), auth);
      if (auth != basic) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"token":"t0k"})", "application/json");
    });
    token_service->Start();
    // The realm's scheme follows token_tls, which is how a case points an HTTPS registry at a
    // plain-HTTP token service or the reverse.
    const std::string realm = fmt::format("{}://127.0.0.1:{}/token", c.token_tls.value_or(false) ? "https" : "http",
                                          token_service->port());
    // The registry wants the bearer token when a token service is in play and basic credentials
    // otherwise. Without them it answers 401 with the matching challenge.
    registry->server().Get(R"(/v2/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      record(c.registry_tls, req.method + " " + auth, auth);
      const std::string want = c.token_tls ? "Bearer t0k" : basic;
      if (auth != want) {
        res.status = 401;
        res.set_header("WWW-Authenticate", c.token_tls ? "Bearer realm=\"" + realm + "\",service=\"reg\""
                                                       : std::string("Basic realm=\"reg\""));
        return;
      }
      // Once authorised, only pause:3.1 exists, so etcd:3.2.24 answers 404.
      res.status = req.path == "/v2/k8s/pause/manifests/3.1" ? 200 : 404;
    });
    registry->Start();
    const std::string host = "127.0.0.1:" + std::to_string(registry->port());
    // certs.d is emptied each case, so only this registry's host:port directory holds the CA.
    fs::remove_all("/etc/docker/certs.d");
    fs::create_directories("/etc/docker/certs.d/" + host);
    std::ofstream("/etc/docker/certs.d/" + host + "/ca.crt") << ca.cert_pem;
    // A case with credentials gets an auths entry for exactly this host:port; one without gets an
    // empty object.
    std::ofstream(config_dir + "/.docker/config.json", std::ios::trunc)
        << (c.creds ? R"({"auths":{")" + host + R"(":{"auth":"dXNlcjpzM2NyZXQ="}}})" : std::string("{}"));

    olog::ScopedLogCapture log;
    // The probe gets host, repository and a trailing slash, and must turn that into "/v2/k8s/..."
    // paths.
    RegistryProbe probe(host + "/k8s/");
    auto pause = probe.HasManifest("pause:3.1");
    {
      std::lock_guard lock(mu);
      // Checked before any early continue, so the failing cases are held to the same rule.
      EXPECT_THAT(auth_in_clear, ::testing::IsEmpty());
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(pause);
      EXPECT_THAT(pause.error().text(), HasSubstr(c.error));
      // The error text must not carry the password.
      EXPECT_THAT(pause.error().text(), Not(HasSubstr("s3cret")));
      continue;
    }
    ASSERT_TRUE(pause) << pause.error().text();
    EXPECT_TRUE(*pause);
    // A 404 after authorising is an answer, "not present", not an error.
    auto etcd = probe.HasManifest("etcd:3.2.24");
    ASSERT_TRUE(etcd) << etcd.error().text();
    EXPECT_FALSE(*etcd);
    std::lock_guard lock(mu);
    // The last request carries credentials, so the second image did not have to be refused first.
    EXPECT_EQ(auth_seen.back(), "HEAD " + std::string(c.token_tls ? "Bearer t0k" : basic));
    if (c.token_tls) {
      // The token request names the repository and pull scope taken from the first image, here
      // "repository:k8s/pause:pull".
      EXPECT_THAT(auth_seen, ::testing::Contains("token " + basic + " repository:k8s/pause:pull"));
    }
  }
}

TEST(RegistryProbeTest, BearerChallenges) {
  // A full challenge gives realm, service and scope from their quoted values.
  auto c = ParseBearerChallenge(R"(Bearer realm="https://auth.test/token",service="registry.test",scope="repository:a/b:pull")");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->realm, "https://auth.test/token");
  EXPECT_EQ(c->service, "registry.test");
  EXPECT_EQ(c->scope, "repository:a/b:pull");
  // A Basic challenge is not a bearer challenge, and a bearer challenge without a realm is
  // rejected.
  EXPECT_FALSE(ParseBearerChallenge("Basic realm=\"x\""));
  EXPECT_FALSE(ParseBearerChallenge("Bearer service=\"x\""));
  // The scheme is matched regardless of case, and an unquoted realm is accepted.
  EXPECT_TRUE(ParseBearerChallenge("bearer realm=http://a/t"));
}

}  // namespace
}  // namespace corvane::upgrade
