// The Docker client's own logic: engine address, stream splitting and decoding, credential lookup, the
// command words, the pull retry rules and the container run of old engines against small fake engines.
#include "docker/docker.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "docker/docker_creds.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/fake_pull_engine.hpp"
#include "harness/fakes/fake_run_engine.hpp"
#include "harness/fakes/background_process.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "util/clock.hpp"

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
  // A number no 64-bit integer holds leaves the member as it was (converting it was undefined
  // behaviour); a fraction within range is cut to its integer part.
  ASSERT_TRUE(DecodeHTTPResp(R"({"progressDetail":{"current":1e308,"total":2.5}})", rec));
  EXPECT_EQ(rec.ProgressDetail.Current, 5);
  EXPECT_EQ(rec.ProgressDetail.Total, 2);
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
      // Found by the streams fuzz target: a password that is not UTF-8 ("bob:\xff\xfe") threw out of the
      // JSON writer. Each bad byte becomes U+FFFD, as the engine's own client writes it.
      {"credentials that are not UTF-8", R"({"auths":{"reg.test:5000":{"auth":"Ym9iOv/+"}}})", true,
       EncodeAuthConfig("bob", "\xef\xbf\xbd\xef\xbf\xbd")},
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

// Registry credentials, read from the client configuration or answered by a credential helper, are
// known to the process from then on: a log line holding the password, the configuration's "auth" text
// or the header made from them shows "<hidden>" in their place.
TEST(DockerCredsTest, CredentialsAreKnownOnceRead) {
  const std::string password = "pw-canary-Zq81xT";
  const std::string raw = "bGFiOnB3LWNhbmFyeS1acTgxeFQ=";  // base64 of "lab:" + password
  struct Case {
    const char* name;
    std::string config;
    std::string helper_answer;
  } cases[] = {
      {"auths entry", R"({"auths":{"reg.test:5000":{"auth":")" + raw + R"("}}})", ""},
      {"credential helper", R"({"credHelpers":{"reg.test:5000":"lab"}})",
       R"({"ServerURL":"reg.test:5000","Username":"lab","Secret":")" + password + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    olog::ScopedKnownSecrets known;
    testing::FakeSpawn helper;
    helper.On("/bin/sh", testing::FakeAnswer{.out = c.helper_answer});
    olog::ScopedLogCapture log;
    std::string auth;
    ASSERT_TRUE(readConfig(c.config, "reg.test:5000", auth));
    ASSERT_EQ(auth, EncodeAuthConfig("lab", password));
    olog::Log("pull failed: " + password + " | " + raw + " | " + auth);
    EXPECT_NE(log.text().find(": pull failed: <hidden> | " + std::string(c.helper_answer.empty() ? "<hidden>" : raw) +
                              " | <hidden>\n"),
              std::string::npos)
        << log.text();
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

TEST(DockerPullTest, TimeoutsAreRetriedThreeTimesThenAccepted) {
  testing::FakePullEngine engine(
      "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"net/http: TLS handshake timeout\"},"
      "\"error\":\"net/http: TLS handshake timeout\"}\n");
  ScopedEnv host("DOCKER_HOST", engine.host());
  olog::ScopedLogCapture log;
  auto api = NewDockerCli("reg.test/k8s");
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->PullImage("/etcd:3.2.24"));
  EXPECT_EQ(engine.pulls(), std::vector<std::string>(3, "reg.test/k8s/etcd:3.2.24"));
  EXPECT_NE(log.text().find("[INFO] docker pull image timeout ... retrying"), std::string::npos);
}

TEST(DockerPullTest, StreamErrorIsTheTextAfterTheErrorKey) {
  testing::FakePullEngine engine("{\"status\":\"Pulling\"}\n{\"error\":\"pull access denied for x\"}\n");
  ScopedEnv host("DOCKER_HOST", engine.host());
  olog::ScopedLogCapture log;
  auto api = NewDockerCli("");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Regs, DefaultRegistryLocation());
  auto s = api->PullImage("/pause:3.1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "\"pull access denied for x\"}\n");
  EXPECT_EQ(engine.pulls().size(), 1u);
}

// el7's engine (API 1.26) ignores the wait's condition, so there a run starts its container first and then
// waits for it. A failed wait tells nothing of the container, which may still be running (a restore's
// "rm -rf" and "mv" inside it): it is asked again, and a container whose end was never seen is left alone.
TEST(DockerRunTest, AFailedWaitOnAnOldEngineNeverEndsTheContainer) {
  using Fault = testing::FakeRunEngine::WaitFault;
  const std::vector<std::string> started = {"create auto-remove=false", "start c1", "wait c1"};
  struct Case {
    std::string name;
    int failing_waits;
    Fault fault;
    int exit_status;
    std::string error;  // empty: the run succeeds
  } cases[] = {
      {"refused once", 1, Fault::kRefused, 0, ""},
      {"dropped twice, then exit 3", 2, Fault::kDropped, 3,
       "DockerRun - ContainerWait API call returned non-zero code [3]"},
      {"never answered", 1000, Fault::kRefused, 0, "DockerRun - ContainerWait API call returned non-zero code [-1]"},
      {"connection always dropped", 1000, Fault::kDropped, 0,
       "DockerRun - ContainerWait API call returned non-zero code [-1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunEngine engine("1.26");
    engine.FailWaits(c.failing_waits, c.fault);
    engine.ExitWith(c.exit_status);
    ScopedEnv host("DOCKER_HOST", engine.host());
    std::vector<std::chrono::milliseconds> sleeps;
    utils::ScopedClock clock([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    olog::ScopedLogCapture log;
    auto api = NewDockerCli("reg.test/k8s");
    ASSERT_TRUE(api);
    auto run = api->DockerRun(false, "reg.test/k8s/etcd:3.2.24", {"/var/lib:/var/lib"},
                              {"/bin/sh", "-c", "rm -rf /var/lib/etcd && mv /var/lib/etcd-restored /var/lib/etcd"});
    const std::vector<std::string> calls = engine.calls();
    ASSERT_GE(calls.size(), started.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), started);
    const auto waits = std::count(calls.begin(), calls.end(), "wait c1");
    // Each further wait comes after a pause.
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(waits - 1));
    if (c.failing_waits < 1000) {
      EXPECT_EQ(waits, c.failing_waits + 1);
      // Removed once it has ended, without force.
      EXPECT_EQ(calls.back(), "remove c1 force=0");
      EXPECT_EQ(engine.state("c1"), "");
    } else {
      EXPECT_GT(waits, 1);
      EXPECT_EQ(calls.back(), "wait c1");
      EXPECT_EQ(engine.state("c1"), "running");
      EXPECT_THAT(log.text(), ::testing::HasSubstr("c1"));
    }
    for (const std::string& call : calls) EXPECT_FALSE(call.starts_with("killed")) << call;
    if (c.error.empty()) {
      EXPECT_EQ(run.value_or(run.error().text()), "c1");
    } else {
      EXPECT_EQ(run ? "no error" : run.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::docker
