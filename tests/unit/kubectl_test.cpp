/*
 * Unit tests for the kubectl wrappers, run against FakeSpawn, which records each command line
 * instead of starting a process and gives the FakeAnswer registered with On for commands starting
 * with a given text. The tests fix the exact command lines, including the admin kubeconfig flag.
 * They check that operations other than apply and delete are refused before anything runs. They
 * also check where a failed run's exit status, standard output and error output end up: the log,
 * the returned error or the console.
 */
#include "kube/kubectl.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::kube {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;

TEST(Kubectl, ApplyAndDeleteRunKubectlWithTheAdminKubeconfig) {
  FakeSpawn spawn;
  ASSERT_TRUE(KubectlApplyOrDeleteFromFile("apply", "/usr/local/share/kubeadm/flannel"));
  ASSERT_TRUE(KubectlApplyOrDeleteFromFile("delete", "/tmp/x.yaml"));
  // create is refused before any process starts, so commands_ran below holds only the two accepted
  // runs.
  Status create = KubectlApplyOrDeleteFromFile("create", "/tmp/x.yaml");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().text(), "Only applicable kubectl operations are apply or delete");
  EXPECT_EQ(spawn.commands_ran(),
            (std::vector<std::string>{
                "kubectl --kubeconfig /etc/kubernetes/admin.conf apply -f /usr/local/share/kubeadm/flannel",
                "kubectl --kubeconfig /etc/kubernetes/admin.conf delete -f /tmp/x.yaml"}));
}

TEST(Kubectl, FailedRunsAreLoggedWithTheirOutput) {
  FakeSpawn spawn;
  // From here every kubectl run exits with status 1 and writes to both streams; the log line must
  // carry the directory, the status and both outputs in brackets.
  spawn.On("kubectl", FakeAnswer{.out = "partial", .err = "no such file", .exit_status = 1});
  olog::ScopedLogCapture log;
  Status st = KubectlApplyOrDeleteFromFile("apply", "/nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to apply resource. See logs for more details");
  EXPECT_NE(log.text().find("Failed to apply kubernetes resource in directory: /nope, exit status 1, [partial] "
                            "[no such file]"),
            std::string::npos)
      << log.text();

  // The same failing answer serves the patch: the returned error holds only the exit status, while
  // the log holds the resource arguments and both outputs.
  Status patch = KubectlPatch("deploy", "web", "default", "{}");
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().text(), "See logs for more details. exit status 1");
  EXPECT_NE(log.text().find("Failed to patch kubernetes resource: deploy, web, default, {}, exit status 1 [partial], "
                            "[no such file]"),
            std::string::npos)
      << log.text();
}

TEST(Kubectl, CorednsPatchPointsTheContainerAtTheRegistry) {
  FakeSpawn spawn;
  // The image is the registry prefix followed by /coredns:1.3.1, and the patch JSON is passed as
  // the single word after -p.
  ASSERT_TRUE(patchCorednsImage("mirror.example.test:5000/k8s"));
  const std::string patch =
      R"({"spec":{"template":{"spec":{"containers":[{"image":"mirror.example.test:5000/k8s/coredns:1.3.1","name":"coredns"}]}}}})";
  ASSERT_EQ(spawn.commands_ran().size(), 1u);
  EXPECT_EQ(spawn.commands_ran()[0],
            "kubectl --kubeconfig /etc/kubernetes/admin.conf patch deploy coredns -n kube-system -p " + patch);
  // Compared as parsed JSON, so the key order of corednsImagePatch does not matter here, though
  // the command line above does fix image before name.
  EXPECT_EQ(nlohmann::json::parse(corednsImagePatch("r/coredns:1")),
            nlohmann::json::parse(R"({"spec":{"template":{"spec":{"containers":[{"name":"coredns","image":"r/coredns:1"}]}}}})"));

  spawn.On("kubectl", FakeAnswer{.err = "not found", .exit_status = 1});
  olog::ScopedConsoleCapture console;
  Status st = patchCorednsImage("r");
  ASSERT_FALSE(st);
  EXPECT_EQ(console.out(), "[ERROR] Failed to patch dns deployment See logs for more details. exit status 1\n");
}

}  // namespace
}  // namespace corvane::kube
