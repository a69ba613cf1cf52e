// The addon command: the real binary in a sandbox, the API server double answering the cluster's version,
// stand-in kubectl and yum, and the addon package's template laid out where the package installs it.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fakes/kube_api_double.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HostTools;
using testing::KubeApiDouble;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;

// Every run's stdout begins with this line, so each expected output is built on it.
const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";
const std::string kDir = "/usr/local/share/kubeadm/addons/metrics-server/0.3.1";
const std::string kTemplate = kDir + "/metrics-server.yaml.template";
const std::string kManifest = kDir + "/metrics-server.yaml";
// The image prefix written into ha.yaml. The rendered manifest's image is this plus
// "/metrics-server:v0.3.1", which ties the image to the config file's image field.
const std::string kRegistry = "reg.test:5000/kubernetes";
const std::string kHaYaml = "/tmp/ha.yaml";
// Uses the same versioned package name that `yum list installed` is asked about.
const std::string kInstallCmd = "yum install metrics-server-0.3.1-2.1.8.el7 -y";

// A sandboxed node of a running v1.12.10 cluster, with the addon's template installed.
struct Node {
  // Declared before box so the constructor can write api's kubeconfig into the sandbox. tools
  // comes after box because it is built from it.
  KubeApiDouble api;
  Sandbox box;
  HostTools tools{box};

  Node() {
    // The "+1.0.10" suffix is dropped from the version shown in the expected output.
    api.SetVersion("v1.12.10+1.0.10");
    box.WriteFile("/etc/kubernetes/admin.conf", api.AdminKubeconfig(), 0600);
    box.WriteFile(kHaYaml, "clusters:\n- name: lab\n  vip: 198.18.0.100\n  image: " + kRegistry +
                               "\n  k8sversion: v1.12.10\n  nodes:\n  - 198.18.0.10\n");
    // Two placeholders. kRendered shows HOSTALIAS rendered as empty and IMAGE as the registry
    // image.
    box.WriteFile(kTemplate,
                  "apiVersion: apps/v1\nkind: Deployment\nspec:\n  template:\n    spec:\n      hostAliases: "
                  "[{{.HOSTALIAS}}]\n      containers:\n      - name: metrics-server\n        image: {{ .IMAGE }}\n");
    // Each kubectl call succeeds and is recorded in box.Calls(), which Kubectl() filters.
    box.AddStandIn("kubectl", "exit 0");
  }
  // Makes the package check succeed, so deploy and delete go ahead without offering to install.
  void Installed() const { tools.SetPackage("metrics-server", "metrics-server-0.3.1-2.1.8.el7.x86_64"); }
  std::vector<std::string> Kubectl() const {
    std::vector<std::string> calls;
    for (const std::string& c : box.Calls()) {
      if (c.starts_with("kubectl ")) calls.push_back(c);
    }
    return calls;
  }
};

// The manifest expected after rendering: `hostAliases: []` and the image taken from kRegistry.
const std::string kRendered =
    "apiVersion: apps/v1\nkind: Deployment\nspec:\n  template:\n    spec:\n      hostAliases: []\n"
    "      containers:\n      - name: metrics-server\n        image: " + kRegistry + "/metrics-server:v0.3.1\n";

TEST(AddonCommandTest, ListShowsTheClusterVersionAndTheAddonsOfItsRelease) {
  Node node;
  // The node's log may hold lines of earlier runs; only this run's are looked at.
  const size_t earlier = node.box.ReadFile("/var/log/corvane").size();
  RunResult r = node.box.Run({"addon", "list"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kWarning + "Kubernetes Cluster Version: v1.12.10\nAddons: \n - metrics-server\n");
  const std::string log = node.box.ReadFile("/var/log/corvane").substr(earlier);
  EXPECT_THAT(log, HasSubstr("Kubernetes Version: v1.12.10\n"));
  EXPECT_THAT(log, HasSubstr("Release Info: {v1.12.10 "));
  // Listing needs only the server version and touches no other API path.
  EXPECT_EQ(node.api.Requests(), std::vector<std::string>{"GET /version"});
}

TEST(AddonCommandTest, ListOnAnUnknownReleaseFails) {
  Node node;
  node.api.SetVersion("v1.9.0+1");
  RunResult r = node.box.Run({"addon", "list"});
  // With no release for v1.9.0, the version line is still printed before the error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kWarning + "Kubernetes Cluster Version: v1.9.0\n\n[ERROR] v1.9.0 release not found\n");
}

TEST(AddonCommandTest, DeployAndDeleteRenderTheTemplateAndRunKubectlOnItsDirectory) {
  struct Case {
    std::string operation;
    std::string kubectl;   // the kubectl operation
    // Delete runs the set-up twice, so the set-up block is expected twice in its output.
    int renders;           // how often the templates are generated
    std::string finished;  // the lines after the set-up
  } cases[] = {
      {"deploy", "apply", 1, "Deploying Addon: metrics-server\nSuccessfully Deployed Addon: metrics-server\n"},
      {"delete", "delete", 2, "Deleting Addon: metrics-server\nSuccessfully Deleted Addon: metrics-server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Node node;
    node.Installed();
    // With the package installed no prompt is shown, so the "n" on stdin is never acted on and the
    // expected output holds no prompt line.
    RunResult r = node.box.Run({"addon", c.operation, "metrics-server", "--haconfig=" + kHaYaml}, {.stdin_text = "n"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << node.box.ReadFile("/var/log/corvane");
    EXPECT_EQ(node.box.ReadFile(kManifest), kRendered);
    EXPECT_EQ(node.Kubectl(), std::vector<std::string>{"kubectl --kubeconfig /etc/kubernetes/admin.conf " +
                                                       c.kubectl + " -f " + kDir});
    // The package check uses the version without the architecture suffix that SetPackage recorded.
    EXPECT_THAT(node.tools.Calls(), ::testing::Contains("yum list installed metrics-server-0.3.1-2.1.8.el7"));
    const std::string setup = "Setting up metrics-server addon dependencies on the system\n"
                              "Generating addon metrics-server templates\n"
                              "All metrics-server Templates [" + kTemplate + "] that will be generated\n"
                              "Successfully generated addon metrics-server templates\n"
                              "Successfully Setup Addon: metrics-server\n";
    std::string want = kWarning + "Reading configuration file " + kHaYaml + " ...\nValidated addons: [metrics-server]\n";
    // For delete, renders is 2, so the expected output carries the five-line set-up block twice
    // before the final two lines.
    for (int i = 0; i < c.renders; ++i) want += setup;
    EXPECT_EQ(r.out, want + c.finished);
    EXPECT_EQ(node.api.Requests(), std::vector<std::string>{"GET /version"});
  }
}

TEST(AddonCommandTest, AMissingPackageIsInstalledOnlyAfterYes) {
  {
    SCOPED_TRACE("answer n");
    Node node;
    // Without Installed() the package is missing, so the user is asked, answers n, and nothing is
    // rendered, applied or installed.
    RunResult r = node.box.Run({"addon", "deploy", "metrics-server", "--haconfig=" + kHaYaml}, {.stdin_text = "n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("[WARNING] This operation will run a yum cmd on your system: " + kInstallCmd +
                                "\npress [y] to continue ...\nCanceled\n\n[ERROR] user canceled request to "
                                "automatically install addon. Cmd that would have been ran: " + kInstallCmd + "\n"))
        << r.out;
    EXPECT_FALSE(node.box.Exists(kManifest));
    EXPECT_TRUE(node.Kubectl().empty());
    EXPECT_THAT(node.tools.Calls(), Not(::testing::Contains(HasSubstr("yum install"))));
  }
  {
    SCOPED_TRACE("answer y");
    Node node;
    // A yum that knows the package only once installed, and notes whether the manifest existed then.
    node.box.AddStandIn("yum", "case \"$1\" in\n"
                               "list) [ -f \"$STATE/installed\" ] && exit 0; echo 'Error: No matching Packages to "
                               "list' >&2; exit 1;;\n"
                               "install) touch \"$STATE/installed\"; [ -e " + kManifest +
                                   " ] && touch \"$STATE/rendered-first\"; exit 0;;\n"
                               "esac\nexit 1\n");
    RunResult r = node.box.Run({"addon", "deploy", "metrics-server", "--haconfig=" + kHaYaml}, {.stdin_text = "y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> yum;
    for (const std::string& c : node.box.Calls()) {
      if (c.starts_with("yum ")) yum.push_back(c);
    }
    // The check runs exactly once, before the install, and is not repeated afterwards.
    EXPECT_EQ(yum, (std::vector<std::string>{"yum list installed metrics-server-0.3.1-2.1.8.el7", kInstallCmd}));
    EXPECT_TRUE(std::ifstream(node.box.StateDir() + "/installed").good());
    // The flag's absence shows the template was rendered only after the package was installed.
    EXPECT_FALSE(std::ifstream(node.box.StateDir() + "/rendered-first").good());
    EXPECT_EQ(node.box.ReadFile(kManifest), kRendered);
    EXPECT_EQ(node.Kubectl().size(), 1u);
  }
}

TEST(AddonCommandTest, AnAddonTheReleaseDoesNotOfferFailsAfterTheUsage) {
  Node node;
  node.Installed();
  // dashboard is not among the release's addons: the usage text is printed, the error names the
  // offered addons, and nothing is rendered or applied.
  RunResult r = node.box.Run({"addon", "deploy", "dashboard", "--haconfig=" + kHaYaml});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("corvane Addon Usage:\n"));
  EXPECT_TRUE(r.out.ends_with("\t$ corvane list\n\n\n[ERROR] Invalid addon: dashboard Optional Addons: metrics-server\n"))
      << r.out;
  EXPECT_FALSE(node.box.Exists(kManifest));
  EXPECT_TRUE(node.Kubectl().empty());
}

}  // namespace
}  // namespace corvane
