// The hidden "kube" command: the real binary against the API server double, with the administrator
// kubeconfig at its fixed place inside a sandbox.
#include <gtest/gtest.h>

#include "harness/kube_api_double.hpp"
#include "harness/sandbox.hpp"

namespace corvane {
namespace {

using testing::KubeApiDouble;
using testing::RunResult;
using testing::Sandbox;

const std::string kHeader =
    "\n[WARNING] corvane is being deprecated and will be replaced in a future release\nhidden kube - unsupported\n";

TEST(KubeCommandTest, ListsTheNodesIntoTheLog) {
  KubeApiDouble api;
  api.AddNode({.name = "m1", .labels = {{"node-role.kubernetes.io/master", ""}}});
  api.AddNode({.name = "w1"});
  Sandbox box;
  box.WriteFile("/etc/kubernetes/admin.conf", api.AdminKubeconfig(), 0600);

  RunResult r = box.Run({"kube", "ignored", "words"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kHeader);
  EXPECT_NE(box.ReadFile("/var/log/corvane").find("Nodes: [m1 w1], count: 2"), std::string::npos)
      << box.ReadFile("/var/log/corvane");
  EXPECT_EQ(api.Requests(), std::vector<std::string>{"GET /api/v1/nodes"});
}

TEST(KubeCommandTest, RefusesAServerItCannotVerify) {
  KubeApiDouble api;
  Sandbox box;
  box.WriteFile("/etc/kubernetes/admin.conf", api.Kubeconfig(api.admin(), testing::MakeCA("other").cert_pem), 0600);
  RunResult r = box.Run({"kube"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(kHeader + "\n[ERROR] request to " + api.server() + "/api/v1/nodes failed: SSL"))
      << r.out;
  EXPECT_TRUE(api.Requests().empty());
}

TEST(KubeCommandTest, WithoutAKubeconfigItFails) {
  Sandbox box;
  RunResult r = box.Run({"kube"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader + "\n[ERROR] open /etc/kubernetes/admin.conf: No such file or directory\n");
}

}  // namespace
}  // namespace corvane
