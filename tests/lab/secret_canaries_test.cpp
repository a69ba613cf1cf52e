// Secrets on the lab: every command run end to end (up, join, upgrade, registry, backup, restore,
// addon) with canary values for the bootstrap token, a registry password (from the client
// configuration) and a credential helper's answer, after two runs of up whose kubeadm init fails once it
// has printed the token (the description's, and one corvane makes for a description without one); then
// everything a local user could read is searched for them: what the commands printed, each node's log,
// every file the nodes wrote (a file holding a canary must be readable by root alone), the backups, and
// the command lines of corvane's own processes while they ran.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/secret_search.hpp"
#include "harness/hosts/registry.hpp"
#include "paths.hpp"
#include "release/catalogue.hpp"
#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Canary;
using testing::CanariesIn;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;
using testing::SecretFinding;

const Canary kToken{"bootstrap token", "cnry42.c4n4ryt0k3n5ecre"};
const Canary kPassword{"registry password", "pw-canary-Zq81xT"};
const Canary kHelperSecret{"credential helper answer", "helper-canary-Jw27pL"};
const std::vector<Canary> kCanaries = {kToken, kPassword, kHelperSecret};

std::string Base64(const std::string& text) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : text) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The images a migration of the release copies ("kube-proxy:v1.13.12", ...).
std::vector<std::string> ReleaseImages(const std::string& release) {
  olog::ScopedConsoleCapture quiet_console;
  olog::ScopedLogCapture quiet_log;
  std::vector<std::string> out;
  auto images = release::getKubeReleaseImageVersions(release);
  if (!images) return out;
  for (const auto& [name, component] : *images) out.push_back(name + ":" + component.version);
  return out;
}

TEST(SecretCanariesTest, NoSecretReachesALocalUser) {
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 1, .shared_dir = true, .token = kToken.value});
  ASSERT_TRUE(lab.ok()) << lab.why();
  // Two registries with a password (one read from the client configuration, one answered by a credential
  // helper), beside the lab's own.
  testing::Registry by_config("lab", kPassword.value, lab.api_address());
  testing::Registry by_helper("lab", kHelperSecret.value, lab.api_address());
  ASSERT_TRUE(by_config.ok() && by_helper.ok()) << by_config.StartupLog() << by_helper.StartupLog();

  std::vector<std::pair<std::string, RunResult>> console;
  auto run = [&](const std::string& what, int node, const std::vector<std::string>& words,
                 const std::string& answer = "") {
    RunResult r = lab.Corvane(node, words, answer);
    console.emplace_back(what, r);
    return r;
  };
  testing::CommandLineWatch watch("corvane", kCanaries);

  // up while the first master's kubeadm init fails after its bootstrap-token phase, which prints the
  // token: the failure's output is shown and logged with the token's ID in its place. First with the
  // description's token, then with one corvane makes for a description without a token (read back from
  // the root-only kubeadm configuration it rendered, to be searched for like the others).
  const std::string init_error = "error execution phase addon/coredns: unable to create deployment";
  lab.SetFault(0, "init-fails", init_error);
  const RunResult failed = lab.Up();
  console.emplace_back("up, kubeadm init failing", failed);
  EXPECT_NE(failed.status, 0);
  EXPECT_TRUE(Has(failed.out, init_error)) << failed.out << failed.err;
  EXPECT_TRUE(Has(failed.out, "[bootstraptoken] using token: " + kToken.value.substr(0, 6) + "\n")) << failed.out;

  std::string without_token = lab.Description();
  const size_t token_line = without_token.find("  token: ");
  ASSERT_NE(token_line, std::string::npos);
  without_token.erase(token_line, without_token.find('\n', token_line) + 1 - token_line);
  const std::string made_path = lab.hosts().root_home(0) + "/ha-without-token.yaml";
  std::ofstream(made_path, std::ios::trunc) << without_token;
  fs::permissions(made_path, fs::perms::owner_read | fs::perms::owner_write);
  const RunResult made = run("up without a token, kubeadm init failing", 0, {"up", "/root/ha-without-token.yaml"});
  EXPECT_NE(made.status, 0);
  std::string made_token;
  ASSERT_TRUE(RE2::PartialMatch(
      lab.box(0).ReadFile(std::string(paths::kRunConfigDir) + "kubeadm-config-" + lab.address(0)),
      R"(token: ([a-z0-9]{6}\.[a-z0-9]{16}))", &made_token));
  EXPECT_NE(made_token, kToken.value);
  EXPECT_TRUE(Has(made.out, "[bootstraptoken] using token: " + made_token.substr(0, 6) + "\n")) << made.out;
  lab.ClearFaults(0);
  std::vector<Canary> canaries = kCanaries;
  canaries.push_back(Canary{"generated bootstrap token", made_token});

  // up, a worker's join, and an upgrade.
  const RunResult up = lab.Up();
  console.emplace_back("up", up);
  ASSERT_EQ(up.status, 0) << up.out << up.err << lab.Diagnostics();
  const size_t at = up.out.find("corvane join ");
  ASSERT_NE(at, std::string::npos) << up.out;
  std::vector<std::string> join_words;
  std::istringstream join_line(up.out.substr(at + 8, up.out.find('\n', at) - at - 8));
  for (std::string w; join_line >> w;) join_words.push_back(w);
  EXPECT_EQ(run("join", lab.worker(0), join_words).status, 0) << console.back().second.out;

  const std::string mirror = lab.registry().address() + "/mirror";
  ASSERT_EQ(lab.PushImages(mirror, {"pause:3.1", "etcd:" + lab.etcd_tag(), "kube-proxy:" + lab.image_tag()}), "");
  for (int m = 0; m < 3; ++m) lab.tools(m).SetPackage("kubelet", "kubelet-1.13.12-1.0.0.el7.x86_64");
  EXPECT_EQ(run("upgrade", 0, {"upgrade", "--registry=" + mirror}, "y\n").status, 0) << console.back().second.out;

  // registry: the release's images into both protected registries.
  const std::vector<std::string> images = ReleaseImages(lab.options().release);
  ASSERT_FALSE(images.empty());
  ASSERT_EQ(lab.PushImages(lab.registry().address() + "/all", images), "");
  const std::string docker_dir = lab.hosts().root_home(0) + "/.docker";
  fs::create_directories(docker_dir);
  fs::permissions(docker_dir, fs::perms::owner_all);
  const std::string config = docker_dir + "/config.json";
  std::ofstream(config) << "{\"auths\": {\"" << by_config.address() << "\": {\"auth\": \""
                        << Base64("lab:" + kPassword.value) << "\"}}, \"credHelpers\": {\"" << by_helper.address()
                        << "\": \"lab\"}}\n";
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  lab.box(0).WriteFile("/usr/bin/docker-credential-lab",
                       "#!/bin/sh\n[ \"$1\" = get ] || exit 1\nread -r host\n"
                       "printf '{\"ServerURL\":\"%s\",\"Username\":\"lab\",\"Secret\":\"" +
                           kHelperSecret.value + "\"}\\n' \"$host\"\n",
                       0755);
  for (const testing::Registry* to : {&by_config, &by_helper}) {
    RunResult r = run("registry", 0,
                      {"registry", "--to", to->address() + "/copy", "--from", lab.registry().address() + "/all",
                       "--version", lab.options().release});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(to->Tags("copy/pause").empty()) << r.out;
  }

  // backup, and the restore of a master that lost its etcd data.
  const std::string backups = lab.shared_dir() + "/backups";
  ASSERT_EQ(lab.Shell(0, "mkdir -m 0700 " + backups).status, 0);
  ASSERT_EQ(run("backup", 0, {"backup", backups}).status, 0) << console.back().second.out;
  const std::string archive = lab.Shell(0, "ls " + backups + "/fulldir-*.tar | head -n 1").out;
  ASSERT_FALSE(archive.empty());
  ASSERT_EQ(lab.Shell(1, "systemctl stop kubelet && printf x > /var/lib/etcd/member/snap/db && systemctl start kubelet")
                .status,
            0);
  EXPECT_EQ(run("restore", 0, {"restore", archive.substr(0, archive.find('\n'))}).status, 0)
      << console.back().second.out << lab.Diagnostics();

  // addon: an addon package's template rendered and applied, then deleted.
  const std::string addon_dir = "/usr/local/share/kubeadm/addons/metrics-server/0.3.1";
  lab.box(0).WriteFile(addon_dir + "/metrics-server.yaml.template",
                       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: metrics-server\nspec:\n  template:\n"
                       "    spec:\n      containers:\n      - name: metrics-server\n        image: {{ .IMAGE }}\n",
                       0644);
  lab.tools(0).SetPackage("metrics-server", "metrics-server-0.3.1-2.1.8.el7.x86_64");
  for (const char* verb : {"deploy", "delete"}) {
    EXPECT_EQ(run(std::string("addon ") + verb, 0, {"addon", verb, "metrics-server", "--haconfig=/root/ha.yaml"}).status,
              0)
        << console.back().second.out << console.back().second.err;
  }

  // What was printed: the worker join line that up prints holds the token, as asked; nothing else does.
  std::ostringstream report;
  for (const auto& [what, r] : console) {
    for (const std::string& name : CanariesIn(r.out + r.err, canaries)) {
      report << "console of " << what << ": " << name << "\n";
      const bool join_line = what == "up" && name == kToken.name;
      EXPECT_TRUE(join_line) << what << " printed the " << name;
    }
  }
  // The logs: nothing.
  for (int n = 0; n < lab.nodes(); ++n) {
    for (const std::string& name : CanariesIn(lab.ProductLog(n), canaries)) {
      report << "log of " << lab.hostname(n) << ": " << name << "\n";
      ADD_FAILURE() << "the log of " << lab.hostname(n) << " holds the " << name;
    }
  }
  // Files: every file a node wrote, and the shared storage. The lab's own bookkeeping (stand-in call logs)
  // and the administrator's credential helper are not the product's.
  std::vector<std::string> roots = {lab.shared_dir()};
  for (int n = 0; n < lab.nodes(); ++n) {
    roots.push_back(lab.box(n).root() + "/upper");
    roots.push_back(lab.hosts().root_home(n));
  }
  size_t private_files = 0;
  for (const SecretFinding& f :
       testing::FilesHoldingCanaries(roots, canaries,
                                     {"/var/lib/corvane-lab", "/var/lib/corvane-standins", "docker-credential-lab"})) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", f.mode);
    if ((f.mode & 0044) == 0) {
      ++private_files;
      report << "root-only file " << f.where << " (" << mode << "): " << f.canary << "\n";
      continue;
    }
    report << "file " << f.where << " (" << mode << "): " << f.canary << "\n";
    ADD_FAILURE() << f.where << " (mode " << mode << ") holds the " << f.canary;
  }
  // Command lines: the worker's join line is typed by the administrator as up printed it (token included);
  // no command line that corvane starts may hold a secret. (The generated token is not looked for here:
  // it is made inside a run, and travels in the kubeadm configuration file only.)
  std::string typed_join = "/usr/bin/corvane";
  for (const std::string& w : join_words) typed_join += " " + w;
  for (const SecretFinding& f : watch.Findings()) {
    const bool typed = f.where.substr(f.where.find(": ") + 2) == typed_join + " ";
    report << "command line " << f.where << ": " << f.canary << (typed ? " (typed by the administrator)" : "")
           << "\n";
    EXPECT_TRUE(typed) << "a corvane command line holds the " << f.canary << ": " << f.where;
  }
  EXPECT_GT(watch.ProcessesSeen(), 0u);
  std::printf("secret canaries: %zu corvane processes watched, %zu root-only files hold a canary\n%s",
              watch.ProcessesSeen(), private_files, report.str().c_str());
}

}  // namespace
}  // namespace corvane
