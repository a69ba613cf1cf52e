// Rendering an addon's installed templates, and deploying or deleting the rendered manifests. The steps
// run in a child whose addon directory ("/usr/local/share/kubeadm/addons") is a scratch directory of the
// test, with the process seam replaced; the parent checks the files and what the child reported.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addons/addon.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/addon_fixtures.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/private_mounts.hpp"

namespace corvane::addons {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeAnswer;
using testing::FakeSpawn;

using testing::kMetricsServer;
constexpr std::string_view kDir = "/usr/local/share/kubeadm/addons/metrics-server/0.3.1";

// What one step did in the child.
struct StepRun {
  bool ran = false;  // the child reported back
  bool ok = false;
  std::string error;
  std::string out;
  std::string log;
  std::vector<std::string> commands;
};

class AddonTemplatesTest : public ::testing::Test {
 protected:
  // Color is turned off before each test so the captured console text can be compared as plain
  // strings.
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
    // mkdtemp replaces the XXXXXX in place, so after the assertion tmpl holds the name of the
    // directory it created.
    char tmpl[] = "/tmp/addons-templates-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    addons_ = root_ + "/addons";
    // Every test starts with the metrics-server 0.3.1 template directory present but empty.
    fs::create_directories(addons_ + "/metrics-server/0.3.1");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file of the scratch addon directory, by its path on the node.
  std::string Host(std::string_view node_path) const {
    // The node prefix is cut off by its length and the rest is appended to addons_:
    // ".../addons/metrics-server/0.3.1/a.yaml" becomes addons_ + "/metrics-server/0.3.1/a.yaml".
    // node_path must start with that prefix.
    return addons_ + std::string(node_path.substr(std::string_view("/usr/local/share/kubeadm/addons").size()));
  }
  void Write(std::string_view node_path, std::string_view text) const {
    // Parent directories are created so that templates can be laid out in subdirectories such as
    // b-extra.
    fs::create_directories(fs::path(Host(node_path)).parent_path());
    // The ofstream truncates, so writing over an existing file replaces its whole content.
    std::ofstream(Host(node_path)) << text;
  }
  // A file that does not exist reads as the empty string.
  std::string Read(std::string_view node_path) const {
    std::ifstream in(Host(node_path));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs step in a child where the scratch directory is the node's addon directory and kubectl answers
  // with `kubectl`.
  StepRun Run(const std::function<Status()>& step, FakeAnswer kubectl = {}) const {
    // The report is written under root_, not under the bind-mounted node directory, and the parent
    // reads it once the child is done.
    const std::string report = root_ + "/report.json";
    const std::string addons = addons_;
    // An earlier run's report is removed first, so a child that writes none leaves ran false
    // instead of showing the earlier result.
    fs::remove(report);
    testing::InPrivateMounts("/usr/local", [&] {
      const char* node_dir = "/usr/local/share/kubeadm/addons";
      fs::create_directories(node_dir);
      // If the bind mount fails, the child returns without a report, and the parent then sees ran
      // == false.
      if (::mount(addons.c_str(), node_dir, nullptr, MS_BIND, nullptr) != 0) return false;
      ::umask(0);
      nlohmann::json r;
      {
        olog::ScopedLogCapture log;
        olog::ScopedConsoleCapture console;
        FakeSpawn fake;
        fake.On("kubectl", kubectl);
        Status st = step();
        // error is empty for a step that succeeded, and commands lists, in order, what the fake
        // process seam was asked to run.
        r = {{"ok", st.has_value()},
             {"error", st ? "" : st.error().text()},
             {"out", console.out()},
             {"log", log.text()},
             {"commands", fake.commands_ran()}};
      }
      std::ofstream(report) << r.dump();
      return true;
    });
    StepRun run;
    std::ifstream in(report);
    // With no report, every field of run keeps its default, with ran false.
    if (!in) return run;
    nlohmann::json r = nlohmann::json::parse(in);
    run.ran = true;
    run.ok = r["ok"];
    run.error = r["error"];
    run.out = r["out"];
    run.log = r["log"];
    run.commands = r["commands"].get<std::vector<std::string>>();
    return run;
  }

  // root_ is the mkdtemp directory that TearDown removes, and addons_ is its subdirectory that Run
  // bind-mounts over the node's addon directory.
  std::string root_;
  std::string addons_;
};

TEST_F(AddonTemplatesTest, RendersEveryTemplateNextToItWithTheClusterRegistry) {
  const std::string dir(kDir);
  Write(dir + "/metrics-server.yaml.template", "kind: Deployment\nimage: {{ .IMAGE }}\nhostAliases: [{{.HOSTALIAS}}]\n");
  Write(dir + "/rbac.yaml.template", "kind: ClusterRole\n");
  // readme.txt holds an unclosed action yet causes no error and is not listed, so it is never
  // parsed.
  Write(dir + "/readme.txt", "not a {{ template\n");
  // A stale output is replaced, not appended to.
  Write(dir + "/rbac.yaml", std::string(4096, 'x'));

  StepRun r = Run([] { return kMetricsServer.templateGenerate(); });
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.ok) << r.error << r.out << r.log;
  EXPECT_EQ(Read(dir + "/metrics-server.yaml"),
            "kind: Deployment\nimage: reg.test:5000/kubernetes/metrics-server:v0.3.1\nhostAliases: []\n");
  EXPECT_EQ(Read(dir + "/rbac.yaml"), "kind: ClusterRole\n");
  EXPECT_EQ(fs::status(Host(dir + "/metrics-server.yaml")).permissions(), fs::perms(0666));
  // The listing shows the template paths in brackets, separated by spaces, in name order.
  EXPECT_EQ(r.out, "Generating addon metrics-server templates\n"
                   "All metrics-server Templates [" + dir + "/metrics-server.yaml.template " + dir +
                       "/rbac.yaml.template] that will be generated\n"
                       "Successfully generated addon metrics-server templates\n");
  // Rendering alone runs no kubectl command.
  EXPECT_TRUE(r.commands.empty());
}

TEST_F(AddonTemplatesTest, SubdirectoryTemplatesAreListedUnderTheTopDirectory) {
  const std::string dir(kDir);
  // Walk order: names sorted within each directory, a subdirectory's entries where it is met.
  Write(dir + "/a.yaml.template", "a: {{.IMAGE}}\n");
  // "b-extra" sorts before "b.yaml.template" because '-' comes before '.', so the walk reaches the
  // subdirectory's z between a and b.
  Write(dir + "/b-extra/z.yaml.template", "sub z\n");
  Write(dir + "/b.yaml.template", "b\n");
  Write(dir + "/c.yaml.template", "c\n");
  Write(dir + "/z.yaml.template", "top z\n");

  StepRun r = Run([] { return kMetricsServer.templateGenerate(); });
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(r.out, HasSubstr("Templates [" + dir + "/a.yaml.template " + dir + "/z.yaml.template " + dir +
                               "/b.yaml.template " + dir + "/c.yaml.template " + dir + "/z.yaml.template]"));
  // The listed path is the top-level file: that one is rendered (twice), the subdirectory's never.
  EXPECT_EQ(Read(dir + "/z.yaml"), "top z\n");
  // The subdirectory's template is listed under the top directory's path, so no output ever
  // appears inside b-extra.
  EXPECT_FALSE(fs::exists(Host(dir + "/b-extra/z.yaml")));

  // Without a top-level file of that name the subdirectory's template cannot be read: an error, and the
  // file rendered before it stays.
  fs::remove(Host(dir + "/z.yaml.template"));
  // a.yaml is removed so that its reappearance proves it was rendered before the failing entry was
  // reached.
  fs::remove(Host(dir + "/a.yaml"));
  r = Run([] { return kMetricsServer.templateGenerate(); });
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "open " + dir + "/z.yaml.template: No such file or directory");
  // Rendering stops at the first failure without undoing earlier outputs.
  EXPECT_TRUE(fs::exists(Host(dir + "/a.yaml")));
}

TEST_F(AddonTemplatesTest, FailuresStopRenderingAndKeepEarlierOutputs) {
  const std::string dir(kDir);
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::string error;
    std::vector<std::string> written;      // outputs that exist afterwards
    std::vector<std::string> not_written;  // outputs that do not
  } cases[] = {
      {"parse error",
       [&] {
         Write(dir + "/a.yaml.template", "a: {{.IMAGE}}\n");
         // "{{ .IMAGE }" lacks a closing brace: a is rendered before it, and c after it never is.
         Write(dir + "/b.yaml.template", "b: {{ .IMAGE }\n");
         Write(dir + "/c.yaml.template", "c\n");
       },
       "template: b.yaml.template:1: unclosed action", {"a.yaml"}, {"b.yaml", "c.yaml"}},
      {"unknown key",
       [&] { Write(dir + "/a.yaml.template", "a: {{ .REGISTRY }}\n"); },
       "template: a.yaml.template:1: map has no entry for key \"REGISTRY\"", {}, {"a.yaml"}},
      {"output path taken by a directory",
       [&] {
         Write(dir + "/a.yaml.template", "a\n");
         // A directory sitting at the output path makes creating the output file fail.
         fs::create_directories(Host(dir + "/a.yaml"));
       },
       "Failed creating template output file. File: " + dir + "/a.yaml", {}, {}},
      // The name matches the pattern but holds no ".template": its output would be the template itself.
      {"output over the template",
       [&] { Write(dir + "/metrics-server-template.yaml", "image: {{ .IMAGE }}\n"); },
       "Refusing to render template " + dir + "/metrics-server-template.yaml over itself", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from an empty template directory.
    fs::remove_all(Host(dir));
    fs::create_directories(Host(dir));
    c.lay_out();
    StepRun r = Run([] { return kMetricsServer.templateGenerate(); });
    ASSERT_TRUE(r.ran);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // The failure text reaches the log as well as the returned error.
    EXPECT_THAT(r.log, HasSubstr(c.error));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Successfully generated")));
    for (const std::string& f : c.written) EXPECT_TRUE(fs::exists(Host(dir + "/" + f))) << f;
    for (const std::string& f : c.not_written) EXPECT_FALSE(fs::exists(Host(dir + "/" + f))) << f;
  }
  // This checks the last case's template after the loop: the refusal left the template's text
  // unchanged.
  EXPECT_EQ(Read(dir + "/metrics-server-template.yaml"), "image: {{ .IMAGE }}\n");
}

TEST_F(AddonTemplatesTest, AMissingTemplateDirectoryIsAnErrorOfEverySetUp) {
  const std::string dir(kDir);
  fs::remove_all(Host(dir));
  const std::string walk_error = "open " + dir + ": No such file or directory";

  StepRun r = Run([] { return kMetricsServer.templateGenerate(); });
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, walk_error);

  r = Run([] { return kMetricsServer.handleAddonSetup(); });
  ASSERT_TRUE(r.ran);
  // Setup wraps the walk error in its own message, and the console shows the generation failure.
  EXPECT_EQ(r.error, "Failed addon setup for deploying addon: metrics-server, Error: " + walk_error);
  EXPECT_EQ(r.out, "Setting up metrics-server addon dependencies on the system\n"
                   "Generating addon metrics-server templates\n"
                   "Failed generating addon Templates: metrics-server Error: " + walk_error + "\n");

  r = Run([] { return kMetricsServer.handleAddonDelete(); });
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.error, "Failed addon setup for deleting addon: metrics-server, Error: " + walk_error);
  // A delete whose template generation fails runs no kubectl.
  EXPECT_TRUE(r.commands.empty());
}

TEST_F(AddonTemplatesTest, DeployAndDeleteRunKubectlOnTheTemplateDirectory) {
  const std::string dir(kDir);
  Write(dir + "/metrics-server.yaml.template", "image: {{ .IMAGE }}\n");
  // Every kubectl call uses the admin kubeconfig.
  const std::string kubectl = "kubectl --kubeconfig /etc/kubernetes/admin.conf ";

  StepRun r = Run([] { return kMetricsServer.handleAddonDeploy(); });
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.ok) << r.error;
  // One apply runs on the whole template directory, not one per file.
  EXPECT_EQ(r.commands, std::vector<std::string>{kubectl + "apply -f " + dir});
  EXPECT_EQ(r.out, "Deploying Addon: metrics-server\nSuccessfully Deployed Addon: metrics-server\n");

  // Deleting renders the templates again first.
  Write(dir + "/metrics-server.yaml", "stale\n");
  r = Run([] { return kMetricsServer.handleAddonDelete(); });
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.commands, std::vector<std::string>{kubectl + "delete -f " + dir});
  EXPECT_EQ(Read(dir + "/metrics-server.yaml"), "image: reg.test:5000/kubernetes/metrics-server:v0.3.1\n");
  EXPECT_THAT(r.out, HasSubstr("Successfully Setup Addon: metrics-server\nDeleting Addon: metrics-server\n"
                               "Successfully Deleted Addon: metrics-server\n"));

  // A kubectl that writes an error and exits with status 1 makes both deploy and delete fail.
  const FakeAnswer refused{.err = "error: unable to recognize", .exit_status = 1};
  r = Run([] { return kMetricsServer.handleAddonDeploy(); }, refused);
  ASSERT_TRUE(r.ran);
  // The message wraps twice with the same prefix, and it does not include kubectl's stderr.
  EXPECT_EQ(r.error,
            "Failed deploying addon, Error: Failed deploying addon, Error: failed to apply resource. See logs for "
            "more details");
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Successfully Deployed")));

  r = Run([] { return kMetricsServer.handleAddonDelete(); }, refused);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.error,
            "Failed deleting addon, Error: Failed deleting addon, Error: failed to delete resource. See logs for "
            "more details");
}

}  // namespace
}  // namespace corvane::addons
