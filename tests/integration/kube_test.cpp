// The hidden "kube" command: the real binary against the API server double, with the administrator
// kubeconfig at its fixed place inside a sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "harness/fakes/kube_api_double.hpp"
#include "harness/hosts/sandbox.hpp"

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

// A real API server is not held up by clients that connect and say nothing: in the lab, keepalived's
// checks, relays and every node's tools share one double, and a join that waits on a busy double fails.
TEST(KubeApiDoubleTest, AnswersWhileManyClientsIdle) {
  KubeApiDouble api;
  const std::string server = api.server();
  const int port = std::stoi(server.substr(server.rfind(':') + 1));
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  httplib::Result health = client.Get("/healthz");
  for (int fd : idle) close(fd);
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->body, "ok");
}

}  // namespace
}  // namespace corvane
