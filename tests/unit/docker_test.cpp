// The Docker client's own logic: engine address, stream splitting and decoding, credential lookup, the
// command words, and the pull retry rules against a small fake engine.
#include "clients/docker.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "clients/docker_creds.hpp"
#include "console/log.hpp"
#include "harness/background_process.hpp"
#include "harness/docker_engine.hpp"

namespace corvane::docker {
namespace {
using testing::ScopedEnv;

TEST(DockerEndpointTest, FromEnvironment) {
  struct Case {
    const char* host;
    const char* tls;
    bool ok;
    std::string socket, base;
  } cases[] = {
      {"", "", true, "/var/run/docker.sock", "http://localhost"},
      {"unix:///run/d.sock", "1", true, "/run/d.sock", "http://localhost"},
      {"tcp://10.0.0.1:2375/", "", true, "", "http://10.0.0.1:2375"},
      {"tcp://10.0.0.1:2376", "1", true, "", "https://10.0.0.1:2376"},
      {"ssh://host", "", false, "", ""},
      {"unix://", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedEnv host("DOCKER_HOST", c.host), tls("DOCKER_TLS_VERIFY", c.tls), certs("DOCKER_CERT_PATH", "/certs");
    auto ep = EndpointFromEnv();
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ep->unix_socket, c.socket);
    EXPECT_EQ(ep->base_url, c.base);
    EXPECT_EQ(ep->tls, c.base.starts_with("https"));
    if (ep->tls) {
      EXPECT_EQ(ep->ca_file, "/certs/ca.pem");
    }
  }
}

TEST(DockerStreamTest, LinesSurviveAnyChunking) {
  const std::string stream = "{\"a\":1}\n{\"b\":\"x\\ny\"}\n\n{\"c\":3}";
  for (std::size_t size : {1u, 2u, 5u, 100u}) {
    std::vector<std::string> lines;
    LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
    for (std::size_t i = 0; i < stream.size(); i += size) split.Feed(std::string_view(stream).substr(i, size));
    split.Finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"x\\ny\"}", "", "{\"c\":3}"})) << size;
  }
}

TEST(DockerStreamTest, ReusedRecordKeepsEarlierMembers) {
  HTTPResp rec;
  ASSERT_TRUE(DecodeHTTPResp(R"({"status":"Pushing","progress":"[=>  ]","progressDetail":{"current":5,"total":9},"id":"ab"})", rec));
  ASSERT_TRUE(DecodeHTTPResp(R"({"errorDetail":{"message":"denied"},"error":"denied"})", rec));
  EXPECT_EQ(rec.Status, "Pushing");
  EXPECT_EQ(rec.Progress, "[=>  ]");
  EXPECT_EQ(rec.ProgressDetail.Total, 9);
  EXPECT_EQ(rec.Error, "denied");
  EXPECT_EQ(rec.ErrorDetail.Message, "denied");
  EXPECT_FALSE(DecodeHTTPResp("not json", rec));
  EXPECT_FALSE(DecodeHTTPResp("[1]", rec));
  auto load = DecodeLoadResp(R"({"stream":"Loaded image: x:1\n"})");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->Stream, "Loaded image: x:1\n");
}

TEST(DockerCredsTest, EncodedHeaderHoldsOnlyUserAndPassword) {
  // URL-safe alphabet ("_" where standard base64 has "/") with padding.
  EXPECT_EQ(EncodeAuthConfig("u", "p?>~"), "eyJwYXNzd29yZCI6InA_Pn4iLCJ1c2VybmFtZSI6InUifQ==");
}

TEST(DockerCredsTest, ConfigLookup) {
  const std::string bob = EncodeAuthConfig("bob", "pa:ss");
  struct Case {
    const char* name;
    std::string config;
    bool ok;
    std::string auth;  // RegsAuth afterwards
  } cases[] = {
      {"key contains host", R"({"auths":{"https://reg.test:5000/v1/":{"auth":"Ym9iOnBhOnNz"}}})", true, bob},
      {"password keeps later colons", R"({"auths":{"reg.test:5000":{"auth":"Ym9iOnBhOnNz"}}})", true, bob},
      {"other host", R"({"auths":{"other.test":{"auth":"Ym9iOnBhOnNz"}}})", true, ""},
      {"no auths member", R"({"credsStore":""})", true, ""},
      {"auths not an object", R"({"auths":[1]})", true, ""},
      {"not json", "{", false, ""},
      {"empty file", "", false, ""},
      {"not base64", R"({"auths":{"reg.test:5000":{"auth":"!!!!"}}})", false, "!!!!"},
      {"no colon", R"({"auths":{"reg.test:5000":{"auth":"Ym9i"}}})", false, "Ym9i"},
      {"helper name with a path", R"({"credHelpers":{"reg.test:5000":"../../bin/sh"}})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    olog::ScopedLogCapture log;
    std::string auth;
    auto s = readConfig(c.config, "reg.test:5000", auth);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(log.text().find("pa:ss"), std::string::npos);
  }
}

TEST(DockerCredsTest, ConfigFileUnderDockerConfig) {
  ScopedEnv dc("DOCKER_CONFIG", "/srv/cfg");
  EXPECT_EQ(*ConfigFilePath(), "/srv/cfg/.docker/config.json");
}

TEST(DockerCommandTest, WordErrors) {
  olog::ScopedLogCapture log;
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"docker", "trypull", "reg.test"}, "trypull requires 2 arguments"},
      {{"docker", "trypull", "a", "b", "c"}, "trypull requires 2 arguments"},
      {{"docker", "pull", "x"}, "invalid args for HandleDocker [docker pull x]"},
  };
  for (const auto& c : cases) {
    auto s = HandleDocker(c.words);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// A fake engine on loopback TCP that answers every pull with the given stream and counts the pulls.
class FakeEngine {
 public:
  explicit FakeEngine(std::string pull_stream) : stream_(std::move(pull_stream)) {
    server_.Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("API-Version", "1.39");
      res.set_content("OK", "text/plain");
    });
    server_.Post(R"(/v1\.39/images/create)", [this](const httplib::Request& req, httplib::Response& res) {
      ++pulls_;
      last_query_ = req.get_param_value("fromImage") + " " + req.get_param_value("tag");
      res.set_content(stream_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testing::WaitUntil(5000, [this] { return server_.is_running(); });
  }
  ~FakeEngine() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int pulls() const { return pulls_; }
  std::string last_query() const { return last_query_; }

 private:
  std::string stream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> pulls_{0};
  std::string last_query_;
};

TEST(DockerPullTest, TimeoutsAreRetriedThreeTimesThenAccepted) {
  FakeEngine engine(
      "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"net/http: TLS handshake timeout\"},"
      "\"error\":\"net/http: TLS handshake timeout\"}\n");
  ScopedEnv host("DOCKER_HOST", engine.host());
  olog::ScopedLogCapture log;
  auto api = NewDockerCli("reg.test/k8s");
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->PullImage("/etcd:3.2.24"));
  EXPECT_EQ(engine.pulls(), 3);
  EXPECT_EQ(engine.last_query(), "reg.test/k8s/etcd 3.2.24");
  EXPECT_NE(log.text().find("[INFO] docker pull image timeout ... retrying"), std::string::npos);
}

TEST(DockerPullTest, StreamErrorIsTheTextAfterTheErrorKey) {
  FakeEngine engine("{\"status\":\"Pulling\"}\n{\"error\":\"pull access denied for x\"}\n");
  ScopedEnv host("DOCKER_HOST", engine.host());
  olog::ScopedLogCapture log;
  auto api = NewDockerCli("");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Regs, DefaultRegistryLocation());
  auto s = api->PullImage("/pause:3.1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "\"pull access denied for x\"}\n");
  EXPECT_EQ(engine.pulls(), 1);
}

}  // namespace
}  // namespace corvane::docker
