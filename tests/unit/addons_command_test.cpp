// The addon command's words, and the addon record built from a cluster description.
#include "addons/addon_command.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addons/addon.hpp"
#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::addons {
namespace {

using ::testing::HasSubstr;

// The usage text the command prints for a malformed line. Cases compare the whole console output
// against it, so any change to the command's usage wording must be copied here character for
// character.
const std::string kUsage =
    "corvane Addon Usage:\n"
    "    addon deploy <Addon> --haconfig=<HA file location>\n"
    "    addon delete <Addon> --haconfig=<HA file location>\n"
    "    addon list\n"
    "\n"
    "Examples:\n"
    "\t# Upgrade cluster with the default registry that was used in the deployment\n"
    "\t$ corvane upgrade\n"
    "\n"
    "\t# Delete metrics server in the cluster\n"
    "\t$ corvane delete metics-server --haconfig=/home/user/ha.yaml\n"
    "\n"
    "\t# List all available addons\n"
    "\t$ corvane list\n"
    "\n";

class AddonCommandTest : public ::testing::Test {
 protected:
  // Colour is turned off and DEBUG is unset so that the captured console and log text does not
  // depend on the terminal or environment the tests run in.
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
  // Held by the fixture for the whole test, so a test can inspect everything the command logged
  // through log_.text() after the call returns.
  olog::ScopedLogCapture log_;
};

// Every case is settled before any cluster work, so the recording fake must end with no command
// run. "update" succeeds with "Not Enabled". An unknown operation prints usage plus a message yet
// still succeeds. Matching is case-sensitive, so "Deploy" is unknown. A wrong word count or order
// fails. "--haconfig" without "=" or with a prefix ("x--haconfig=/x") counts as misordered.
TEST_F(AddonCommandTest, WordsThatNeverReachTheCluster) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    // An empty error means handleAddon must return success for this case.
    std::string error;  // "" for success
  } cases[] = {
      {{"addon", "update"}, "Not Enabled\n", ""},
      {{"addon", "update", "whatever"}, "Not Enabled\n", ""},
      {{"addon", "frobnicate"}, kUsage + "Invalid addon operation: frobnicate\n", ""},
      {{"addon", "Deploy", "metrics-server", "--haconfig=/x"}, kUsage + "Invalid addon operation: Deploy\n", ""},
      {{"addon", "deploy", "metrics-server"}, kUsage, "Invalid number of args"},
      {{"addon", "delete"}, kUsage, "Invalid number of args"},
      {{"addon", "deploy", "metrics-server", "--haconfig=/x", "extra"}, kUsage, "Invalid number of args"},
      {{"addon", "deploy", "metrics-server", "--assume=yes"}, kUsage, "Invalid Argument Order. See usage above"},
      {{"addon", "deploy", "--haconfig=/x", "metrics-server"}, kUsage, "Invalid Argument Order. See usage above"},
      {{"addon", "delete", "metrics-server", "--haconfig"}, kUsage, "Invalid Argument Order. See usage above"},
      {{"addon", "delete", "metrics-server", "x--haconfig=/x"}, kUsage, "Invalid Argument Order. See usage above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    olog::ScopedConsoleCapture console;
    // A fresh fake per case records only that case's commands. The final check relies on this.
    testing::FakeSpawn fake;
    // An answer of y is ready in case a question is asked. Each case must therefore stop through
    // the command's own checks, not for want of consent.
    std::istringstream in("y");
    Status st = handleAddon(c.words, in);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a successful status.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(console.out(), c.out);
    EXPECT_TRUE(fake.commands_ran().empty());
  }
}

// A description that cannot be read fails the command, with the path in its error. The same text
// is also logged, and nothing runs.
TEST_F(AddonCommandTest, AnUnreadableDescriptionEndsTheCommandBeforeTheCluster) {
  olog::ScopedConsoleCapture console;
  testing::FakeSpawn fake;
  std::istringstream in("y");
  Status st = handleAddon({"addon", "deploy", "metrics-server", "--haconfig=/nonexistent/ha.yaml"}, in);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("/nonexistent/ha.yaml"));
  // The log must hold the whole error text, not only the path.
  EXPECT_THAT(log_.text(), HasSubstr(st.error().text()));
  EXPECT_TRUE(fake.commands_ran().empty());
}

// For ImageVersion v1.12.10, the release lookup gives image v0.3.1 and package 0.3.1-2.1.8.el7.
// The registry is taken unchanged from Image. IMAGE is built as registry + "/metrics-server:" +
// image version, giving "reg.test:5000/kubernetes/metrics-server:v0.3.1". The template directory
// ends in 0.3.1.
TEST_F(AddonCommandTest, NewAddonTakesTheReleaseOfTheConfiguredVersion) {
  olog::ScopedConsoleCapture console;
  config::ClusterConfig c;
  c.ImageVersion = "v1.12.10";
  c.Image = "reg.test:5000/kubernetes";
  auto addon = NewAddon("metrics-server", c, false);
  ASSERT_TRUE(addon) << addon.error().text();
  EXPECT_EQ(addon->name, "metrics-server");
  EXPECT_EQ(addon->imageRegistry, "reg.test:5000/kubernetes");
  EXPECT_EQ(addon->imageVersion, "v0.3.1");
  EXPECT_EQ(addon->rpmVersion, "0.3.1-2.1.8.el7");
  EXPECT_EQ(addon->releaseInfo.Release, "v1.12.10");
  EXPECT_EQ(addon->templateDir(), "/usr/local/share/kubeadm/addons/metrics-server/0.3.1");
  EXPECT_EQ(addon->templateValues(), (std::map<std::string, std::string>{
                                         {"IMAGE", "reg.test:5000/kubernetes/metrics-server:v0.3.1"}, {"HOSTALIAS", ""}}));
  // The console shows only the validated list. Each field's detail goes to the log, checked below.
  EXPECT_EQ(console.out(), "Validated addons: [metrics-server]\n");
  for (const char* line : {"Addon Name:          metrics-server\n", "Addon Image Registry reg.test:5000/kubernetes\n",
                           "Addon Image Version  v0.3.1\n", "Addon RPM Version    0.3.1-2.1.8.el7\n"}) {
    EXPECT_THAT(log_.text(), HasSubstr(line));
  }
}

// An unknown name is refused with the offered addons listed. An empty name leaves two spaces after
// "addon:". A version with no release is refused by its own message. No refusal writes to the
// console.
TEST_F(AddonCommandTest, NewAddonRefusesWhatTheReleaseDoesNotOffer) {
  struct Case {
    std::string version;
    std::string name;
    std::string error;
  } cases[] = {
      {"v1.12.10", "metrics", "Invalid addon: metrics Optional Addons: metrics-server"},
      {"v1.12.10", "", "Invalid addon:  Optional Addons: metrics-server"},
      {"v0.9.9", "metrics-server", "v0.9.9 release not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.name);
    olog::ScopedConsoleCapture console;
    config::ClusterConfig cfg;
    cfg.ImageVersion = c.version;
    auto addon = NewAddon(c.name, cfg, false);
    ASSERT_FALSE(addon);
    EXPECT_EQ(addon.error().text(), c.error);
    EXPECT_EQ(console.out(), "");
  }
}

}  // namespace
}  // namespace corvane::addons
