// The install check of an addon's package and the question before yum runs, against the recording
// process seam.
#include <sstream>

#include <gtest/gtest.h>

#include "addons/addon.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/addon_fixtures.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "util/strings.hpp"

namespace corvane::addons {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;

using testing::kMetricsServer;
// The exact command lines the fake must record. The package is the addon's name joined to its RPM
// version by a hyphen.
const std::string kListCmd = "yum list installed metrics-server-0.3.1-2.1.8.el7";
const std::string kInstallCmd = "yum install metrics-server-0.3.1-2.1.8.el7 -y";
// The question printed before installing. The console is compared to it exactly.
const std::string kQuestion = "[WARNING] This operation will run a yum cmd on your system: " + kInstallCmd +
                              "\npress [y] to continue ...\n";
// How yum reports a package that is not installed: status 1 with this message. The code must read
// this as "missing", unlike the yum failure in the last test.
const FakeAnswer kNotInstalled{.err = "Error: No matching Packages to list", .exit_status = 1};

class AddonInstallPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
  olog::ScopedLogCapture log_;
};

// When the list succeeds, nothing is printed and nothing is installed. The input stays unread,
// which tellg() of 0 shows.
TEST_F(AddonInstallPromptTest, AnInstalledPackageAsksNothing) {
  olog::ScopedConsoleCapture console;
  FakeSpawn fake;
  // This key is enough to answer the full command kListCmd.
  fake.On("yum list installed", FakeAnswer{.out = "Installed Packages\nmetrics-server.x86_64 0.3.1-2.1.8.el7"});
  std::istringstream in("n");
  Status st = kMetricsServer.handleInstallAddonPrompt(in);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{kListCmd});
  EXPECT_EQ(in.tellg(), 0) << "the answer must stay unread";
}

// Only an answer starting with lowercase y installs: "y\n", "yes" and "y". "Y", "n" and a blank
// line cancel, with an error naming the install command. Empty input gives EOF. A failing install
// is still run, and its error is "exit status 1".
TEST_F(AddonInstallPromptTest, OnlyYInstallsTheMissingPackage) {
  struct Case {
    std::string answer;
    // An empty FakeAnswer stands for a successful install, as the first two cases show.
    FakeAnswer install;  // the answer of yum install
    std::string error;   // "" for success
    bool installs;
  } cases[] = {
      {"y\n", {}, "", true},
      {"yes", {}, "", true},
      {"y", FakeAnswer{.err = "No package metrics-server-0.3.1-2.1.8.el7 available.", .exit_status = 1},
       "exit status 1", true},
      {"n\n", {}, "user canceled request to automatically install addon. Cmd that would have been ran: " + kInstallCmd,
       false},
      {"Y\n", {}, "user canceled request to automatically install addon. Cmd that would have been ran: " + kInstallCmd,
       false},
      {"\n", {}, "user canceled request to automatically install addon. Cmd that would have been ran: " + kInstallCmd,
       false},
      {"", {}, "EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.answer));
    olog::ScopedConsoleCapture console;
    FakeSpawn fake;
    fake.On("yum list installed", kNotInstalled);
    fake.On("yum install", c.install);
    std::istringstream in(c.answer);
    Status st = kMetricsServer.handleInstallAddonPrompt(in);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    std::vector<std::string> want = {kListCmd};
    if (c.installs) want.push_back(kInstallCmd);
    EXPECT_EQ(fake.commands_ran(), want);
    // "Canceled" follows the question only when an answer was read and refused. At EOF the
    // question is printed alone.
    const bool declined = !c.installs && !c.answer.empty();
    EXPECT_EQ(console.out(), kQuestion + (declined ? "Canceled\n" : ""));
  }
}

// When yum fails for another reason, the error carries its status, output and error text, each
// output in brackets. No question is asked and no install runs.
TEST_F(AddonInstallPromptTest, AYumThatCannotAnswerIsAnErrorWithoutAQuestion) {
  olog::ScopedConsoleCapture console;
  FakeSpawn fake;
  // The bare "yum" key also answers the list command, so the first yum call already fails this
  // way.
  fake.On("yum", FakeAnswer{.out = "Loaded plugins: fastestmirror", .err = "Cannot find a valid baseurl", .exit_status = 1});
  std::istringstream in("y");
  Status st = kMetricsServer.handleInstallAddonPrompt(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Failure when calling yum. Error: exit status 1 StdErr: [Loaded plugins: fastestmirror] [Cannot find a "
            "valid baseurl]");
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{kListCmd});
}

}  // namespace
}  // namespace corvane::addons
