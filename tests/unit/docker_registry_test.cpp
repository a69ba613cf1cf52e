// Registry migration: location cleaning, the archive filter, and the remote migration against a
// stand-in engine, whose pulls run ahead of its pushes: what it shows, logs and pushes must be what
// moving one image after another (changeRegistry for each in turn) shows, logs and pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "docker/docker.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/fakes/fake_image_engine.hpp"
#include "harness/fakes/scratch_dir.hpp"
#include "registry/registry.hpp"
#include "util/files.hpp"

namespace corvane::registry {
namespace {

TEST(RegURLCleanTest, SingleSlashBetweenLocationAndPath) {
  struct Case {
    const char *from, *to, *path;
    CleanURLs want;
  } cases[] = {
      {"src.test/k8s/", "dst.test/mirror/", "etcd:3.2.24", {"src.test/k8s", "dst.test/mirror", "src.test/k8s/etcd:3.2.24"}},
      {"src.test/k8s", "dst.test", "/pause:3.1", {"src.test/k8s", "dst.test", "src.test/k8s/pause:3.1"}},
      {"src.test//", "dst.test", "a:1", {"src.test/", "dst.test", "src.test//a:1"}},  // only one slash goes
  };
  for (const auto& c : cases) {
    CleanURLs got = RegURLClean(c.from, c.to, c.path);
    EXPECT_EQ(got.from, c.want.from);
    EXPECT_EQ(got.to, c.want.to);
    EXPECT_EQ(got.source, c.want.source);
  }
}

TEST(K8sFilterTest, ComponentOrderOnlyExactNames) {
  std::vector<utils::FileEntry> files;
  for (const char* n : {"pause.tar", "zz.tar", "etcd.tar", "etcd-old.tar", "coredns.tar", "k8s-dns-dnsmasq-nanny.tar"}) {
    files.push_back({.name = n});
  }
  EXPECT_EQ(k8sFilter(files), (std::vector<std::string>{"coredns.tar", "etcd.tar", "pause.tar", "k8s-dns-dnsmasq-nanny.tar"}));

  testing::ScopedEnv debug("DEBUG", "1");
  olog::ScopedConsoleCapture console;
  k8sFilter({{.name = "etcd.tar"}});
  EXPECT_NE(console.out().find("missing files: kube-proxy\n"), std::string::npos);
  EXPECT_EQ(console.out().find("missing files: etcd\n"), std::string::npos);
}

const std::string kFrom = "src.test/k8s";
const std::string kTo = "dst.test/mirror";
// In the order the migration moves them (the order of the release's image map).
const std::map<std::string, std::string> kImages = {
    {"coredns", "1.3.1"}, {"etcd", "3.2.24"}, {"kube-proxy", "v1.13.12"}, {"kube-scheduler", "v1.13.12"}, {"pause", "3.1"}};
std::string Source(const std::string& name) { return kFrom + "/" + name + ":" + kImages.at(name); }
std::string Target(const std::string& name) { return kTo + "/" + name + ":" + kImages.at(name); }

struct Outcome {
  std::string error;  // empty for success
  std::string out;
  std::string log;  // without the time stamps
  std::vector<std::string> calls;
};

std::string WithoutTimes(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) out += line.substr(std::min<std::size_t>(20, line.size())) + "\n";
  return out;
}

// Runs the remote migration of kImages on a fresh stand-in engine set up by `prepare`, either as the
// command does (ChangeRegistryRemote) or one image after another, with the client configuration in
// `docker_config`.
Outcome Migrate(bool one_by_one, const std::function<void(testing::FakeImageEngine&)>& prepare = {},
                const std::string& docker_config = "/nonexistent/corvane-test") {
  testing::FakeImageEngine engine;
  if (prepare) prepare(engine);
  testing::ScopedEnv host("DOCKER_HOST", engine.host());
  testing::ScopedEnv config("DOCKER_CONFIG", docker_config);
  Outcome o;
  {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    Status s;
    if (one_by_one) {
      auto api = docker::NewDockerCliWithCreds(kFrom);
      s = api ? Status() : Status(std::unexpected(api.error()));
      if (api) api->Regs += "/";
      for (auto it = kImages.begin(); s && it != kImages.end(); ++it) {
        s = changeRegistry(*api, kFrom, kTo, it->first + ":" + it->second, true);
      }
    } else {
      Deps deps;
      deps.dockerdFailed = [] { return false; };
      deps.releaseImages = [](std::string_view) -> Result<std::map<std::string, std::string>> { return kImages; };
      s = ChangeRegistryRemote(kTo, kFrom, "v1.13.12", deps);
    }
    o.error = s ? "" : s.error().text();
    o.out = console.out();
    o.log = WithoutTimes(log.text());
  }
  o.calls = engine.calls();
  return o;
}

std::size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(ChangeRegistryRemoteTest, PullsOverlapPushesAndTheConsoleReadsAsOneByOne) {
  // kube-proxy is in the local store already: not pulled.
  Outcome ref = Migrate(true, [](testing::FakeImageEngine& e) { e.AddLocal(Source("kube-proxy")); });
  ASSERT_EQ(ref.error, "") << ref.out;
  // The first image is pulled while the credentials probe pulls pause, and the image after it while
  // the first is pushed: the stand-in answers the probe, and the first push, only once that pull has
  // begun (or after three seconds, which the order then shows).
  Outcome got = Migrate(false, [](testing::FakeImageEngine& e) {
    e.AddLocal(Source("kube-proxy"));
    e.HoldUntil("pull " + Source("pause"), "pull " + Source("coredns"));
    e.HoldUntil("push " + Target("coredns"), "pull " + Source("etcd"));
  });
  ASSERT_EQ(got.error, "") << got.out;
  EXPECT_LT(IndexOf(got.calls, "pull " + Source("coredns")), IndexOf(got.calls, "pulled " + Source("pause")))
      << ::testing::PrintToString(got.calls);
  EXPECT_LT(IndexOf(got.calls, "pull " + Source("etcd")), IndexOf(got.calls, "pushed " + Target("coredns")))
      << ::testing::PrintToString(got.calls);
  EXPECT_EQ(IndexOf(got.calls, "pull " + Source("kube-proxy")), got.calls.size());

  EXPECT_EQ(got.out, ref.out);
  EXPECT_EQ(got.log, ref.log);
  EXPECT_TRUE(got.out.starts_with("from:  " + Source("coredns") + " to:  " + Target("coredns") + "\n" +
                                  "tagged " + Target("coredns") + "\n" + "pushing " + Target("coredns") +
                                  "  to registry  " + kTo + "\n\x1b[32mpushed: \x1b[0m " + Target("coredns") +
                                  " \u2705\n\nfrom:  " + Source("etcd")))
      << got.out;

  // Every image is pushed once, in order; no image is pulled more than two ahead of the push under way.
  std::vector<std::string> pushes;
  std::size_t pulls = 0;
  for (const std::string& c : got.calls) {
    if (c.starts_with("push ")) pushes.push_back(c.substr(5));
    if (c.starts_with("pull ") && c != "pull " + Source("pause")) ++pulls;
    if (c.starts_with("pushed ")) {
      EXPECT_LE(pulls, pushes.size() + 2) << c;
    }
  }
  std::vector<std::string> want;
  for (const auto& [name, tag] : kImages) want.push_back(Target(name));
  EXPECT_EQ(pushes, want);
}

// The first failure, of a pull or of a push, ends the migration with the error, console and log of
// moving one image after another, and nothing after the failing image is pushed.
TEST(ChangeRegistryRemoteTest, FirstFailureEndsTheMigrationAsOneByOne) {
  struct Case {
    std::string image;
    bool pull;  // the pull fails, else the push
  } cases[] = {{"coredns", true}, {"etcd", true}, {"kube-scheduler", true}, {"etcd", false}, {"kube-scheduler", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + (c.pull ? " pull" : " push"));
    auto prepare = [&](testing::FakeImageEngine& e) {
      if (c.pull) {
        e.FailPull(Source(c.image), "manifest for " + Source(c.image) + " not found: manifest unknown");
      } else {
        e.FailPush(Target(c.image), "unknown blob");
      }
    };
    Outcome ref = Migrate(true, prepare);
    Outcome got = Migrate(false, prepare);
    ASSERT_NE(ref.error, "");
    EXPECT_EQ(got.error, ref.error);
    EXPECT_EQ(got.out, ref.out);
    EXPECT_EQ(got.log, ref.log);
    const std::size_t failed = c.pull ? IndexOf(got.calls, "pull " + Source(c.image))
                                      : IndexOf(got.calls, "pushed " + Target(c.image));
    ASSERT_LT(failed, got.calls.size());
    bool after = false;
    for (const auto& [name, tag] : kImages) {
      const bool pushed = IndexOf(got.calls, "push " + Target(name)) < got.calls.size();
      if (name == c.image) after = true;
      if (name == c.image) {
        EXPECT_EQ(pushed, !c.pull) << name;
      } else {
        EXPECT_EQ(pushed, !after) << name;
      }
      // A failed pull is the pull stage's last (pause is pulled first, by the credentials probe).
      if (after && c.pull && name != c.image && name != "pause") {
        EXPECT_EQ(IndexOf(got.calls, "pull " + Source(name)), got.calls.size()) << name;
      }
    }
  }
}

// A source that wants credentials. Found in the client configuration (DOCKER_CONFIG names the
// directory that holds ".docker/config.json"): the first image's pull, begun alongside the probe without
// them, is refused; it counts for nothing, the image is pulled again with the credentials and every
// image moves as one after another. Not found: the probe's error ends the migration as one after
// another, with nothing pushed.
TEST(ChangeRegistryRemoteTest, FirstPullBegunWithoutCredentialsCountsOnlyWhereNoneAreWanted) {
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.Write("docker/.docker/config.json", R"({"auths":{"src.test":{"auth":"dXNlcjpzZWNyZXQ="}}})"));
  auto prepare = [](testing::FakeImageEngine& e) { e.RequireCredentials(); };
  for (const std::string& config : {dir.path() + "/docker", dir.path() + "/none"}) {
    SCOPED_TRACE(config);
    const bool found = config.ends_with("/docker");
    Outcome ref = Migrate(true, prepare, config);
    Outcome got = Migrate(false, prepare, config);
    EXPECT_EQ(got.error, found ? "" : "src.test/k8s authentication required") << ::testing::PrintToString(got.calls);
    EXPECT_EQ(got.error, ref.error);
    EXPECT_EQ(got.out, ref.out);
    EXPECT_EQ(got.log, ref.log);
    for (const auto& [name, tag] : kImages) {
      EXPECT_EQ(IndexOf(got.calls, "pushed " + Target(name)) < got.calls.size(), found) << name;
    }
  }
}

}  // namespace
}  // namespace corvane::registry
