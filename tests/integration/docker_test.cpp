// DockerAPI against a real engine and two real registries on loopback (one open, one with htpasswd).
#include "docker/docker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "docker/docker_creds.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/sandbox.hpp"

namespace corvane::docker {
namespace {
namespace fs = std::filesystem;
using testing::DockerEngine;
using testing::Registry;
using testing::ScopedEnv;

// The secured registry is started with these credentials; the test of config files and helpers
// also checks that neither the password nor its encoded forms reach the log or the console.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-Pa55";

// One engine and two registries are shared by every test in the suite, while each test gets its
// own DOCKER_HOST and a fresh DOCKER_CONFIG directory, so a config file written by one test never
// reaches another.
class DockerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new DockerEngine();
    open_ = new Registry();
    secured_ = new Registry(kUser, kPassword);
    // When any host failed to start, seeding is skipped and SetUp then fails each test with that
    // host's startup log.
    if (!engine_->ok() || !open_->ok() || !secured_->ok()) return;
    // The pause image both registries are probed with, and one etcd image in the open one.
    for (const Registry* r : {open_, secured_}) {
      std::string ref = r->address() + "/k8s/pause:3.1";
      ASSERT_TRUE(engine_->ImportImage(ref));
      // Only the secured registry needs a login before the push; the logout after the loop undoes
      // it.
      if (r == secured_) {
        ASSERT_EQ(engine_->Docker({"login", "-u", kUser, "-p", kPassword, r->address()}).status, 0);
      }
      auto pushed = engine_->Docker({"push", ref});
      ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
      // With the local copy removed, the pushed image exists only in the registry, so a later find
      // or pull has to go through it.
      ASSERT_EQ(engine_->Docker({"rmi", ref}).status, 0);
    }
    ASSERT_EQ(engine_->Docker({"logout", secured_->address()}).status, 0);
  }
  // Deleted in the reverse order of creation.
  static void TearDownTestSuite() {
    delete secured_;
    delete open_;
    delete engine_;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_->ok()) << "dockerd did not start:\n" << engine_->StartupLog();
    ASSERT_TRUE(open_->ok()) << open_->StartupLog();
    ASSERT_TRUE(secured_->ok()) << secured_->StartupLog();
    host_ = std::make_unique<ScopedEnv>("DOCKER_HOST", engine_->host());
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then holds the path of a new, unique
    // directory.
    char tmpl[] = "/tmp/corvane-dockercfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    config_dir_ = tmpl;
    config_env_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", config_dir_);
  }
  // The environment is restored before the directory goes, and the error_code overload keeps a
  // failed removal from throwing here.
  void TearDown() override {
    config_env_.reset();
    host_.reset();
    std::error_code ec;
    fs::remove_all(config_dir_, ec);
  }
  // Each call overwrites the file, so the last call decides what the next NewDockerCliWithCreds
  // reads.
  void WriteConfig(const std::string& json) {
    fs::create_directories(config_dir_ + "/.docker");
    std::ofstream(config_dir_ + "/.docker/config.json") << json;
  }
  // A config with a single "auths" entry for host, its value built by testing::ConfigAuth from the
  // fixture's user and password.
  std::string AuthsFor(const std::string& host) {
    return R"({"auths":{")" + host + R"(":{"auth":")" + testing::ConfigAuth(kUser, kPassword) + R"("}}})";
  }
  // Forced, with the status ignored: an image that is not there is not an error here.
  void RemoveLocal(const std::string& ref) { engine_->Docker({"rmi", "-f", ref}); }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static DockerEngine* engine_;
  static Registry* open_;
  static Registry* secured_;
  std::unique_ptr<ScopedEnv> host_, config_env_;
  std::string config_dir_;
};
DockerEngine* DockerEngineTest::engine_ = nullptr;
Registry* DockerEngineTest::open_ = nullptr;
Registry* DockerEngineTest::secured_ = nullptr;

// With the pause image removed first, finding it afterwards shows that creating the client pulled
// it; the location "address/k8s/" comes back as Regs "address/k8s".
TEST_F(DockerEngineTest, OpenRegistryNeedsNoCredentialsAndTrailingSlashIsDropped) {
  RemoveLocal(open_->address() + "/k8s/pause:3.1");
  auto api = NewDockerCliWithCreds(open_->address() + "/k8s/");
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->Regs, open_->address() + "/k8s");
  EXPECT_EQ(api->RegsAuth, "");
  // SetupCreds leaves the probed pause image in the local store.
  auto id = api->FindImage("/pause:3.1");
  EXPECT_TRUE(id) << id.error().text();
}

TEST_F(DockerEngineTest, CredentialsFromConfigFileAndHelper) {
  const std::string loc = secured_->address() + "/k8s";
  const std::string want = EncodeAuthConfig(kUser, kPassword);
  // Debug output and captures cover the whole test, so the loop at its end checks every line
  // written while both credential sources were tried.
  ScopedEnv debug("DEBUG", "1");
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;

  // The "auths" entry of the registry host.
  WriteConfig(AuthsFor(secured_->address()));
  // Removed before each creation so the probe has to pull from the secured registry with the
  // credentials it found.
  RemoveLocal(loc + "/pause:3.1");
  auto api = NewDockerCliWithCreds(loc);
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->RegsAuth, want);
  // The credentials found are the ones the registry accepts.
  auto pulled = api->PullImage("/pause:3.1");
  EXPECT_TRUE(pulled) << pulled.error().text();

  // No "auth" for the host, but a credential helper named by credHelpers.
  fs::create_directories(config_dir_ + "/bin");
  // The helper reads the host from standard input, answers only a "get" for the secured address
  // and exits 1 otherwise; its JSON carries ServerURL, Username and Secret.
  std::ofstream(config_dir_ + "/bin/docker-credential-corvanetest")
      << "#!/bin/sh\nread host\n[ \"$1\" = get ] && [ \"$host\" = '" << secured_->address()
      << "' ] || exit 1\nprintf '{\"ServerURL\":\"%s\",\"Username\":\"" << kUser << "\",\"Secret\":\"" << kPassword
      << "\"}' \"$host\"\n";
  ::chmod((config_dir_ + "/bin/docker-credential-corvanetest").c_str(), 0755);
  // Prepended so the helper is found by its name on PATH.
  ScopedEnv path("PATH", config_dir_ + "/bin:" + std::string(std::getenv("PATH")));
  // The only "auths" entry is for another host, so the credentials can come only from the helper
  // named in credHelpers.
  WriteConfig(R"({"auths":{"other.example:5000":{"auth":"eDp5"}},"credHelpers":{")" + secured_->address() +
              R"(":"corvanetest"}})");
  RemoveLocal(loc + "/pause:3.1");
  auto helped = NewDockerCliWithCreds(loc);
  ASSERT_TRUE(helped) << helped.error().text();
  EXPECT_EQ(helped->RegsAuth, want);
  auto helped_pull = helped->PullImage("/pause:3.1");
  EXPECT_TRUE(helped_pull) << helped_pull.error().text();

  // Nothing of the secret reached the log or the console, even in debug mode.
  for (const std::string& text : {log.text(), console.out(), console.err()}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find(testing::ConfigAuth(kUser, kPassword)), std::string::npos) << text;
  }
}

TEST_F(DockerEngineTest, MissingCredentials) {
  const std::string loc = secured_->address() + "/k8s";
  struct Case {
    const char* name;
    std::string config;  // empty: no file at all
  } cases[] = {
      {"no file", ""},
      {"other host only", AuthsFor("registry.other.example")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so "no file" really finds none.
    fs::remove_all(config_dir_ + "/.docker");
    if (!c.config.empty()) WriteConfig(c.config);
    auto api = NewDockerCliWithCreds(loc);
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().text(), loc + " authentication required");
  }
}

// NewDockerCli makes no credential probe, so the pull itself meets the missing tag and passes on
// the registry's own wording.
TEST_F(DockerEngineTest, PullOfMissingImageReportsTheRegistryError) {
  auto api = NewDockerCli(open_->address() + "/k8s");
  ASSERT_TRUE(api);
  auto pulled = api->PullImage("/kube-proxy:v0.0.0-missing");
  ASSERT_FALSE(pulled);
  EXPECT_NE(pulled.error().text().find("manifest"), std::string::npos) << pulled.error().text();
  EXPECT_NE(pulled.error().text().find("not found"), std::string::npos) << pulled.error().text();
  EXPECT_EQ(api->PullImage("").error().text(), "Image is an empty string");
}

// "/etcd:3.2" matches "loc/etcd:3.2.24" as a substring; "/etcd:3.3" matches no local image and
// gives a message ending in a newline.
TEST_F(DockerEngineTest, FindImageMatchesBySubstring) {
  const std::string loc = open_->address() + "/find";
  ASSERT_TRUE(engine_->ImportImage(loc + "/etcd:3.2.24"));
  auto inspected = engine_->Docker({"image", "inspect", "--format", "{{.Id}}", loc + "/etcd:3.2.24"});
  ASSERT_EQ(inspected.status, 0);
  auto api = NewDockerCli(loc);
  ASSERT_TRUE(api);
  auto id = api->FindImage("/etcd:3.2");
  ASSERT_TRUE(id) << id.error().text();
  // The inspect output ends in a newline that the id from FindImage does not have.
  EXPECT_EQ(*id + "\n", inspected.out);
  auto missing = api->FindImage("/etcd:3.3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Image " + loc + "/etcd:3.3 is not found locally\n");
}

// The client is made for the open registry; the push to the secured one relies on the "auths"
// entry written just before, and every streamed line is collected so none may carry an "error"
// field.
TEST_F(DockerEngineTest, PushWithCredentialsReachesTheRegistry) {
  const std::string ref = secured_->address() + "/pushed/etcd:3.2.24";
  ASSERT_TRUE(engine_->ImportImage(ref));
  WriteConfig(AuthsFor(secured_->address()));
  auto api = NewDockerCli(open_->address());
  ASSERT_TRUE(api);
  std::vector<std::string> lines;
  auto pushed = api->Push(secured_->address(), ref, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(pushed) << pushed.error().text();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("\"error\""), std::string::npos) << l;
  std::string why;
  EXPECT_EQ(secured_->Tags("pushed/etcd", &why), std::vector<std::string>{"3.2.24"}) << why;
}

TEST_F(DockerEngineTest, FindContainerByName) {
  const std::string image = open_->address() + "/run/box:1";
  ASSERT_TRUE(engine_->ImportImage(image));
  auto started = engine_->Docker({"run", "-d", "--rm", "--network", "host", "--name", "corvane-probe", image,
                                  "/bin/sleep", "60"});
  ASSERT_EQ(started.status, 0) << started.err;
  auto api = NewDockerCli(open_->address());
  ASSERT_TRUE(api);
  auto ids = api->FindContainerByName("corvane-probe");
  // Removed before the assertions, so a failed check leaves no container running.
  engine_->Docker({"rm", "-f", "corvane-probe"});
  ASSERT_TRUE(ids) << ids.error().text();
  // docker run -d prints the container id followed by a newline; only that first line is expected.
  EXPECT_EQ(*ids, std::vector<std::string>{started.out.substr(0, started.out.find('\n'))});
  auto none = api->FindContainerByName("corvane-nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "container with name corvane-nobody is not found\n");
}

// Runs the built binary's trypull command in a sandbox; DOCKER_CONFIG names /tmp/none, so no
// credentials are found and the secured registry answers with authentication required.
TEST_F(DockerEngineTest, TryPullCommandExitStatus) {
  testing::Sandbox box;
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;  // expected in standard output
  } cases[] = {
      {{"docker", "trypull", open_->address() + "/k8s/", "/pause:3.1"}, 0, ""},
      {{"docker", "trypull", open_->address() + "/k8s", "/etcd:0.0.0"}, 1, "[ERROR] Error response from daemon: manifest for"},
      {{"docker", "trypull", secured_->address() + "/k8s", "/pause:3.1"}, 1,
       "[ERROR] " + secured_->address() + "/k8s authentication required"},
      {{"docker", "trypull", "x"}, 1, "[ERROR] trypull requires 2 arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto r = box.Run(c.words, {.env = {{"DOCKER_HOST", engine_->host()}, {"DOCKER_CONFIG", "/tmp/none"}}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // An empty expected text is found at position 0, so the first case checks only the exit
    // status.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

// The exit status is the container's own on every API version the client speaks, down to the 1.26 of
// el7's engine, where the wait has no condition: a run returns only once its container has ended.
TEST_F(DockerEngineTest, DockerRunReportsExitStatusOnOldAndNewApiVersions) {
  const std::string image = open_->address() + "/run/box:2";
  ASSERT_TRUE(engine_->ImportImage(image));
  // Container ids before the runs, compared after each version so nothing is left behind.
  const std::string before = engine_->Docker({"ps", "-aq"}).out;
  for (const char* version : {"", "1.26", "1.29", "1.30"}) {
    SCOPED_TRACE(version);
    std::optional<ScopedEnv> pinned;
    // The empty string leaves DOCKER_API_VERSION unset; the optional scopes the pinned value to
    // one iteration.
    if (*version != '\0') pinned.emplace("DOCKER_API_VERSION", version);
    fs::remove(config_dir_ + "/out");
    auto api = NewDockerCli(open_->address());
    ASSERT_TRUE(api);
    // The sleep keeps the container running after the wait starts, so the file existing shows the
    // run waited for the command and mounted the directory.
    auto ok = api->DockerRun(false, image, {config_dir_ + ":/mnt"}, {"/bin/sh", "-c", "sleep 2; echo hi > /mnt/out"});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_TRUE(fs::exists(config_dir_ + "/out"));
    auto bad = api->DockerRun(false, image, {}, {"/bin/sh", "-c", "sleep 1; exit 3"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "DockerRun - ContainerWait API call returned non-zero code [3]");
    // Without a sleep the container may already have ended before the wait; the same status 3 must
    // come back.
    auto quick = api->DockerRun(false, image, {}, {"/bin/sh", "-c", "exit 3"});
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error().text(), "DockerRun - ContainerWait API call returned non-zero code [3]");
    // No container is left behind.
    EXPECT_EQ(engine_->Docker({"ps", "-aq"}).out, before);
  }
}

}  // namespace
}  // namespace corvane::docker
