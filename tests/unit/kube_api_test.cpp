/*
 * Tests the Kubernetes API client against an in-process API double and against raw local sockets.
 * The fixture writes kubeconfigs into a per-process temporary directory and builds clients from
 * them. Each test seeds the double, builds a client, and then checks both the client's answers and
 * the requests the double recorded. Trust failures, stalled or garbage peers, bad kubeconfig files
 * and base64 edge cases must each fail with a specific piece of error text.
 */
#include "kube/kube_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "console/log.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/fakes/yaml_bombs.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
namespace {

using testing::KubeApiDouble;

class KubeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process ID so that parallel test processes do not share
    // files; TearDown removes it together with everything written inside.
    dir_ = std::filesystem::temp_directory_path() / ("kube-api-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the text under dir_ and returns the full path, ready to hand to NewKubeCli.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  KubeAPI Client() {
    auto api = NewKubeCli(Write("admin.conf", double_.AdminKubeconfig()));
    EXPECT_TRUE(api) << api.error().text();
    // On failure the EXPECT above records the error, and a default-constructed KubeAPI is returned
    // so the test can go on and fail at its own assertions.
    return api ? *api : KubeAPI{};
  }

  KubeApiDouble double_;
  std::filesystem::path dir_;
};

TEST_F(KubeApiTest, ListsNodesAndSelectsMastersByTheEmptyMasterLabel) {
  // "odd" carries the master label with the value "true", but the master query asks for the label
  // with an empty value, so only m1 and m2 are expected.
  double_.AddNode({.name = "m1", .labels = {{"node-role.kubernetes.io/master", ""}}});
  double_.AddNode({.name = "w1", .labels = {{"kubernetes.io/hostname", "w1"}}});
  double_.AddNode({.name = "odd", .labels = {{"node-role.kubernetes.io/master", "true"}}});
  double_.AddNode({.name = "m2", .labels = {{"node-role.kubernetes.io/master", ""}}});
  KubeAPI api = Client();

  auto all = api.ListAllNodes();
  ASSERT_TRUE(all) << all.error().text();
  // Node order follows the order in which the nodes were added to the double.
  EXPECT_EQ(*all, (std::vector<std::string>{"m1", "w1", "odd", "m2"}));
  auto masters = api.ListMasterNodes();
  ASSERT_TRUE(masters) << masters.error().text();
  EXPECT_EQ(*masters, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(utils::SliceContainsString(double_.Requests(),
                                         "GET /api/v1/nodes?labelSelector=node-role.kubernetes.io/master="));

  KubeApiDouble empty;
  // A second, empty double: a master query that matches nothing gives an empty list, not an error.
  auto none = NewKubeCli(Write("empty.conf", empty.AdminKubeconfig()))->ListMasterNodes();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(KubeApiTest, PodsOfANamespace) {
  double_.AddPod("kube-system", "etcd-m1", "Running");
  double_.AddPod("kube-system", "coredns-1", "Pending");
  double_.AddPod("default", "web", "Running");
  KubeAPI api = Client();

  auto pods = api.ListPods("kube-system");
  ASSERT_TRUE(pods);
  // Only the kube-system pods are listed, in the order they were added; "web" lives in default.
  EXPECT_EQ(*pods, (std::vector<std::string>{"etcd-m1", "coredns-1"}));
  auto pod = api.GetPod("kube-system", "coredns-1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->Status, "Pending");

  // The capture starts here so it holds only the failed lookup, which must be logged with the same
  // text it returns.
  olog::ScopedLogCapture log;
  auto missing = api.GetPod("kube-system", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "pods \"nope\" not found");
  EXPECT_NE(log.text().find("pods \"nope\" not found"), std::string::npos);
}

// The version is cut at the first "+": "v1.13.4+a+b" gives "v1.13.4", and "+tail" gives an empty
// but successful version. Text with no "+" at all, the empty text included, is an error that
// quotes the text.
TEST_F(KubeApiTest, ServerVersionIsCutAtThePlusSign) {
  struct Case {
    const char* git;
    const char* want;  // nullptr: the error quoting the version
  } cases[] = {
      {"v1.12.7+build.1", "v1.12.7"},
      {"v1.13.4+a+b", "v1.13.4"},
      {"+tail", ""},
      {"v1.13.0", nullptr},
      {"", nullptr},
  };
  // One client serves every case; SetVersion changes the double's answer before each call, so each
  // GetK8sVersion must ask the server again.
  KubeAPI api = Client();
  for (const Case& c : cases) {
    double_.SetVersion(c.git);
    auto v = api.GetK8sVersion();
    if (c.want != nullptr) {
      ASSERT_TRUE(v) << c.git << ": " << v.error().text();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v) << c.git;
      EXPECT_EQ(v.error().text(),
                std::string("failed to discover kubernetes version from api. Expected Kubernetes version to be split "
                            "by '+'. Response: ") +
                    c.git);
    }
  }
}

TEST_F(KubeApiTest, PeersThatCannotBeVerifiedAreRefused) {
  double_.AddNode({.name = "m1"});
  // A kubeconfig trusting another CA: the server's certificate must not be accepted.
  const testing::CertKey other_ca = testing::MakeCA("other");
  auto wrong_ca = NewKubeCli(Write("wrong-ca.conf", double_.Kubeconfig(double_.admin(), other_ca.cert_pem)));
  ASSERT_TRUE(wrong_ca);
  // The client checks the server certificate against other_ca, which did not sign it, so the TLS
  // handshake fails and the error names SSL.
  auto refused = wrong_ca->ListAllNodes();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("SSL"), std::string::npos) << refused.error().text();

  // A client certificate of another CA: the server refuses the handshake.
  const testing::CertKey stranger = testing::IssueCert(other_ca, {.common_name = "kubernetes-admin"});
  auto foreign = NewKubeCli(Write("foreign.conf", double_.Kubeconfig(stranger, double_.ca().cert_pem)));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->ListAllNodes());
  // Requests() being empty also shows that the wrong-CA attempt above never got a request through.
  EXPECT_TRUE(double_.Requests().empty()) << "no request may have been served";

  // The right pair works, which shows the failures above were about trust.
  EXPECT_TRUE(Client().ListAllNodes());
}

// A local TCP port whose peer is not an API server: it either never says anything (the kernel accepts
// the connection, nobody reads it) or answers every connection with the given bytes and closes it.
class BrokenPeer {
 public:
  explicit BrokenPeer(std::string answer = "") : answer_(std::move(answer)) {
    // Port 0 in the zeroed address lets the kernel pick a free loopback port; getsockname then
    // reads back the port it chose.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // With an empty answer no thread accepts, yet connections still complete into the listen
    // backlog of 16, so a client's TLS handshake waits with nobody reading.
    if (!answer_.empty()) {
      server_ = std::thread([this] {
        while (true) {
          // accept fails once the destructor shuts the socket down, and that ends the loop.
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          (void)!::write(c, answer_.data(), answer_.size());
          ::close(c);
        }
      });
    }
  }
  // shutdown must come before join: it wakes the thread blocked in accept, and without it join
  // would wait forever.
  ~BrokenPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (server_.joinable()) server_.join();
  }
  std::string server() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

TEST(KubeClientTest, PeersThatStallOrAnswerGarbageFailWithinTheDeadline) {
  struct Case {
    std::string name;
    std::string answer;  // empty: the peer never answers
    std::string error;   // in the error text
  };
  // Two peers: a silent one, whose failure must mention the timeout, and one that answers with
  // 4096 'x' bytes, which are not a TLS record, so the handshake fails with an SSL error.
  for (const Case& c : std::vector<Case>{
           {"silent", "", "timed out"},
           {"garbage", std::string(4096, 'x'), "SSL"},
       }) {
    SCOPED_TRACE(c.name);
    BrokenPeer peer(c.answer);
    // The client is built directly from a server URL, with no credentials and a two-second
    // deadline; both cases must end well under ten seconds.
    KubeClient cli{.config = {.server = peer.server()}, .timeout_seconds = 2};
    const auto start = std::chrono::steady_clock::now();
    auto nodes = cli.Get("/api/v1/nodes");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(nodes);
    EXPECT_TRUE(nodes.error().text().starts_with("request to " + peer.server() + "/api/v1/nodes failed: "))
        << nodes.error().text();
    EXPECT_NE(nodes.error().text().find(c.error), std::string::npos) << nodes.error().text();
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  // Every client starts with a deadline.
  EXPECT_GT(KubeClient{}.timeout_seconds, 0);
}

TEST_F(KubeApiTest, KubeconfigCredentialsFromFilesAndErrors) {
  double_.AddNode({.name = "m1"});
  // certificate-authority and client-certificate are relative paths that resolve only next to
  // files.conf in dir_, while the client key is given as an absolute path, so both forms are
  // exercised.
  Write("ca.crt", double_.ca().cert_pem);
  std::filesystem::create_directories(dir_ / "pki");
  Write("pki/admin.crt", double_.admin().cert_pem);
  Write("pki/admin.key", double_.admin().key_pem);
  const std::string with_files = "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                                 "clusters:\n- name: k\n  cluster:\n    server: " +
                                 double_.server() +
                                 "\n    certificate-authority: ca.crt\n    insecure-skip-tls-verify: true\n"
                                 "contexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
                                 "users:\n- name: u\n  user:\n    client-certificate: pki/admin.crt\n"
                                 "    client-key: " +
                                 (dir_ / "pki/admin.key").string() + "\n";
  auto api = NewKubeCli(Write("files.conf", with_files));
  ASSERT_TRUE(api) << api.error().text();
  auto nodes = api->ListAllNodes();
  ASSERT_TRUE(nodes) << nodes.error().text();
  EXPECT_EQ(*nodes, std::vector<std::string>{"m1"});

  // Each case breaks one part: no current context, a context list without the named context, a
  // client certificate file that does not exist, a plain http server, undecodable CA data, and
  // three YAML texts the parser must refuse (an alias bomb, an alias of its own container, and a
  // list nested 100 deep against a limit of 64).
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"apiVersion: v1\nkind: Config\n", "no current context"},
      {"current-context: c\ncontexts: []\n", "context was not found"},
      {utils::ReplaceAll(with_files, "pki/admin.crt", "pki/missing.crt"), "open "},
      {utils::ReplaceAll(with_files, "https://", "http://"), "Fail to create kubernetes client (NewForConfigorDie failed)"},
      {utils::ReplaceAll(with_files, "certificate-authority: ca.crt", "certificate-authority-data: '%%%'"),
       "invalid certificate-authority-data"},
      {with_files + testdata::kAliasBomb, "invalid kubeconfig: line "},
      {with_files + testdata::kSelfAlias, "alias of a node that contains it"},
      {with_files + testdata::DeepList(100), "collections nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the check below finds this case's error text in the log.
    olog::ScopedLogCapture log;
    auto r = NewKubeCli(Write("bad.conf", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    EXPECT_NE(log.text().find(r.error().text()), std::string::npos) << "the failure is logged";
  }
  // A kubeconfig path that does not exist is also an error.
  EXPECT_FALSE(NewKubeCli((dir_ / "absent.conf").string()));
}

TEST(Base64, DecodesWhatItEncodes) {
  // The round trips cover lengths 0 to 4, and so every padding case, plus raw bytes such as NUL
  // and 0xff.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("abcd"), "YWJjZA==");
  // Decoding skips a newline inside the text.
  EXPECT_EQ(*DecodeBase64("YWJj\nZA=="), "abcd");
  // Refused: padding too short for the length, "=" in the middle, a character outside the
  // alphabet, and one "=" too many.
  for (const char* bad : {"YWJjZA=", "YW=JjZA==", "YWJj*A==", "YWJjZA==="}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace corvane::kube
