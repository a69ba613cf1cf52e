// The command's texts, the kubelet compatibility table, the registry check and the option words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "upgrade/action.hpp"
#include "upgrade/cluster_upgrade.hpp"
#include "upgrade/compatibility.hpp"
#include "upgrade/update_command.hpp"

namespace corvane::upgrade {
namespace {

using ::testing::HasSubstr;
using testing::FakeAnswer;
using testing::FakeSpawn;

// An Action made from a verb gives that verb's -ing and -ed forms. The prompt, the usage and the
// worker instructions all embed the verb or those forms.
TEST(UpgradeTextsTest, EachActionWordMakesItsOwnForms) {
  const Action update{"update"};
  const Action upgrade{"upgrade"};
  EXPECT_EQ(update.ing(), "updating");
  EXPECT_EQ(upgrade.ed(), "upgraded");
  // The version is shown exactly as passed, inside parentheses after "latest version". The text
  // ends on the question with no newline.
  EXPECT_EQ(ConfirmationPrompt(update, "1.13.5"),
            "[WARNING] This action will update this cluster to the latest version(1.13.5).\n"
            "[WARNING] You must take a backup before updating the cluster, as the update may fail. \n"
            "[PROMPT] Do you want to continue updating your cluster?");
  // The usage text names the command after the action's verb, both in its header and in each
  // example.
  EXPECT_EQ(UsageText(upgrade),
            "corvane upgrade Usage:\n    corvane upgrade --registry=registry.example.test:5000/k8s\n\nExamples:\n"
            "\t# upgrade cluster with specified image repository\n"
            "\t$ corvane upgrade --registry=registry.example.test:5000/k8s\n\n"
            "\t# upgrade cluster without specified image repository\n\t$ corvane upgrade\n");
  // The first version is the package version and the second is the corvane release. ".el7" is
  // added to each package name, and the text ends with a newline and a tab.
  EXPECT_EQ(WorkerInstructions(update, "1.13.5-1.0.2", "2.1.0-3"),
            "Please update the worker nodes in your cluster and do the following:\n"
            "\t\t1. On Master: kubectl drain worker1.example.test --ignore-daemonsets\n"
            "\t\t2. On Worker1: yum install -y kubeadm-1.13.5-1.0.2.el7 kubelet-1.13.5-1.0.2.el7 "
            "kubectl-1.13.5-1.0.2.el7 corvane-2.1.0-3.el7\n"
            "\t\t3. On Worker1: systemctl restart kubelet\n"
            "\t\t4. On Master: kubectl uncordon worker1.example.test\n"
            "\t\t5. Verify the update on master node: kubectl get nodes\n\t");
  // The release part after the dash is dropped, and a version with no release part comes back
  // unchanged.
  EXPECT_EQ(TargetBase("1.13.5-1.0.2"), "1.13.5");
  EXPECT_EQ(TargetBase("1.13.5"), "1.13.5");
}

// Both arguments are rpm-style version-release strings. An equal target is refused as already
// upgraded, and a lower target, whether in release or in base version, is refused as well. A
// higher target goes on, and so does a kubelet version that cannot be read, such as "1.13.x-1".
TEST(UpgradeCompatibilityTest, OnlyAHigherOrUnreadableTargetGoesOn) {
  struct Case {
    const char* kubelet;
    const char* target;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"1.13.5-1.0.2", "1.13.5-1.0.2", "Cluster already upgraded"},
      {"1.13.5-1.0.2", "1.13.5-1.0.1", "Kubeadm has lower version than kubelet, upgrade not possible"},
      {"1.14.3-1.0.0", "1.13.5-1.0.2", "Kubeadm has lower version than kubelet, upgrade not possible"},
      {"1.12.7-1.0.1", "1.13.5-1.0.2", nullptr},
      {"1.13.5-1.0.1", "1.13.5-1.0.2", nullptr},
      {"1.13.x-1", "1.13.5-1.0.2", nullptr},
  };
  for (const Case& c : cases) {
    // A Status is true on success; error() is read only in the branches where it is false.
    Status st = checkUpgradeCompatibility(c.kubelet, c.target);
    if (c.error == nullptr) {
      // gtest builds the streamed message only on failure, so st.error() is reached only when st
      // holds an error.
      EXPECT_TRUE(st) << c.kubelet << " -> " << c.target << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.kubelet << " -> " << c.target;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// The empty name is accepted, as are hosts, ports, slashes, underscores and hyphens. Names with a
// pipe, quote, space, semicolon, dollar sign, parentheses or apostrophe are refused, and each
// refusal's text contains "invalid registry ".
TEST(UpgradeRegistryTest, OnlyPlainRegistryNamesAreAccepted) {
  for (const char* ok : {"", "reg.test", "reg.test:5000/team_a/k8s-images", "10.0.0.1:5000"}) {
    EXPECT_TRUE(checkRegistry(ok)) << ok;
  }
  for (const char* bad : {"reg.test|e id", "reg.test/k8s\"", "reg test", "reg.test;reboot", "reg.test/$(id)", "a'b"}) {
    Status st = checkRegistry(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().text(), HasSubstr("invalid registry "));
  }
}

// Only a word of the form --registry=VALUE is taken. A bare --registry, a longer option name, a
// word without dashes or any other option fails with the argument-order error and prints the usage
// for the action's verb.
TEST(UpdateCommandTest, AnOptionOtherThanTheRegistryShowsTheUsage) {
  for (const char* word : {"--registry", "--registryx", "registry=reg.test", "--assume=yes"}) {
    SCOPED_TRACE(word);
    FakeSpawn spawn;
    // Kubeadm's installed version is read by this rpm query, which answers with a full package
    // name on standard output.
    spawn.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
    // The stream stands in for the user's answer to the prompt.
    std::istringstream yes("y\n");
    // Console and log output are captured, so they can be checked and are not printed.
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Status st = handleUpdate({"update", word}, yes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Invalid Argument Order. See usage above");
    EXPECT_THAT(console.out(), HasSubstr("corvane update Usage:\n"));
    // The rpm query is the only command that ran, so a bad option stops the command before any
    // change.
    EXPECT_EQ(spawn.commands_ran(), (std::vector<std::string>{"rpm -q kubeadm"}));
  }
}

TEST(UpdateCommandTest, NoPackageOrANoAnswerStopsBeforeAnything) {
  {
    FakeSpawn spawn;
    // rpm reports that the package is not installed and exits with status 1.
    spawn.On("rpm -q kubeadm", FakeAnswer{.out = "package kubeadm is not installed\n", .exit_status = 1});
    std::istringstream yes("y\n");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Status st = handleUpdate({"upgrade"}, yes);
    ASSERT_FALSE(st);
    // The process failure comes back as its bare exit text, with nothing added.
    EXPECT_EQ(st.error().text(), "exit status 1");
    // The failure comes before the confirmation prompt is ever printed.
    EXPECT_THAT(console.out(), ::testing::Not(HasSubstr("[PROMPT]")));
  }
  // EXPECT_EXIT runs the block in a child process. A "n" answer must end that process with status
  // 1 and empty standard error, so the "went on" marker proves that handleUpdate never returned.
  EXPECT_EXIT(
      {
        FakeSpawn spawn;
        spawn.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.13.5-1.0.2.el7.x86_64\n"});
        std::istringstream no("n\n");
        olog::ScopedConsoleCapture console;
        olog::ScopedLogCapture log;
        (void)handleUpdate({"upgrade", "--registry=reg.test"}, no);
        std::fprintf(stderr, "went on");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace corvane::upgrade
