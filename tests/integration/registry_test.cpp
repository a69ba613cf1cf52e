// The registry command, run as the real binary against a real engine and two real registries on
// loopback: one open (the source), one with htpasswd credentials (the destination).
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "docker/docker.hpp"
#include "console/color.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "release/catalogue.hpp"

namespace corvane::testing {
namespace {

// User and password the destination registry is started with; LoginToDest writes the same pair
// into the client configuration, so changing one here changes both sides together.
constexpr const char* kUser = "mover";
constexpr const char* kPassword = "Reg1stry-pass";
// The binary's colored prefixes for a successful and a failed push, escape codes included; every
// search of the output for a pushed or failed line depends on this exact byte sequence.
const std::string kGreenPushed = std::string(olog::kGreen) + "pushed: " + std::string(olog::kReset) + " ";
const std::string kRedFailed = std::string(olog::kRed) + "push failed for " + std::string(olog::kReset) + " ";

class RegistryCommandTest : public ::testing::Test {
 protected:
  // Only constructed here; whether each one started is asserted in SetUp, so every test that runs
  // reports the startup log instead of the suite failing silently.
  static void SetUpTestSuite() {
    engine_ = new DockerEngine();
    source_ = new Registry();
    dest_ = new Registry(kUser, kPassword);
  }
  // Deleted in the reverse order of creation.
  static void TearDownTestSuite() {
    delete dest_;
    delete source_;
    delete engine_;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_->ok()) << "dockerd did not start:\n" << engine_->StartupLog();
    ASSERT_TRUE(source_->ok()) << source_->StartupLog();
    ASSERT_TRUE(dest_->ok()) << dest_->StartupLog();
    tools_ = std::make_unique<HostTools>(box_);
    tools_->Healthy();
  }
  // Credentials for the destination in the node's Docker client configuration.
  void LoginToDest() {
    // The auth value comes from the same kUser and kPassword the destination was started with; a
    // test that never calls this pushes without credentials, which PushWithoutLoginAsksForLogin
    // relies on.
    box_.WriteFile("/tmp/dockercfg/.docker/config.json",
                   R"({"auths":{")" + dest_->address() + R"(":{"auth":")" +
                       testing::ConfigAuth(kUser, kPassword) + R"("}}})");
  }
  // The env map is taken by value, so the caller's map is untouched, and the engine host and
  // client-config directory always override any caller value for those two keys; "registry" is put
  // in front of the given words.
  RunResult RunRegistry(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    env["DOCKER_HOST"] = engine_->host();
    env["DOCKER_CONFIG"] = "/tmp/dockercfg";
    std::vector<std::string> args = {"registry"};
    args.insert(args.end(), words.begin(), words.end());
    return box_.Run(args, {.env = env, .timeout_seconds = 900});
  }
  // A release whose images all have versions, with its image map.
  // The image the credential probe pulls from a source location ("/pause:3.1"), pushed there.
  static void SeedProbe(const std::string& location) {
    // The probe image is imported, pushed, and left in the local store too. A fatal assertion here
    // returns only from this helper, so the calling test goes on.
    std::string ref = location + "/pause:3.1";
    ASSERT_TRUE(engine_->ImportImage(ref));
    ASSERT_EQ(engine_->Docker({"push", ref}).status, 0);
  }
  // Walks GetAllReleases(true, true) in its order and takes the first release whose image map
  // exists and where no component lacks a version; if none qualifies it returns an empty pair,
  // which callers detect with rel.empty(). The std::map is ordered by image name, and
  // FailingPullEndsTheMigrationAtThatImage treats that order as the migration order.
  static std::pair<std::string, std::map<std::string, std::string>> PickRelease() {
    for (const auto& rel : release::GetAllReleases(true, true)) {
      auto images = release::getKubeReleaseImageVersions(rel);
      if (!images) continue;
      std::map<std::string, std::string> out;
      bool complete = true;
      for (const auto& [name, c] : *images) {
        complete = complete && !c.version.empty();
        out[name] = c.version;
      }
      if (complete) return {rel, out};
    }
    return {};
  }

  // These stay null until SetUpTestSuite runs.
  static DockerEngine* engine_;
  static Registry* source_;
  static Registry* dest_;
  Sandbox box_;
  std::unique_ptr<HostTools> tools_;
};
DockerEngine* RegistryCommandTest::engine_ = nullptr;
Registry* RegistryCommandTest::source_ = nullptr;
Registry* RegistryCommandTest::dest_ = nullptr;

// Every image except kube-proxy goes to the source and is then removed locally, so the command has
// to pull them. kube-proxy exists only in the local store, so its arrival at the destination shows
// the local copy was used.
TEST_F(RegistryCommandTest, RemoteMigrationOfARelease) {
  auto [rel, images] = PickRelease();
  ASSERT_FALSE(rel.empty()) << "no release with a complete image list";
  const std::string src = source_->address() + "/k8s";
  SeedProbe(src);
  for (const auto& [name, version] : images) {
    std::string ref = src + "/" + name + ":" + version;
    ASSERT_TRUE(engine_->ImportImage(ref)) << ref;
    // kube-proxy stays in the local store only: the migration must use it without pulling.
    if (name == "kube-proxy") continue;
    auto pushed = engine_->Docker({"push", ref});
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    ASSERT_EQ(engine_->Docker({"rmi", ref}).status, 0);
  }
  LoginToDest();
  // Trailing slashes on both locations.
  auto r = RunRegistry({"--to", dest_->address() + "/mirror/", "--from", src + "/", "--version", rel});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [name, version] : images) {
    SCOPED_TRACE(name);
    std::string target = dest_->address() + "/mirror/" + name + ":" + version;
    // The from/to line is matched exactly, including the two spaces after each label.
    EXPECT_NE(r.out.find("from:  " + src + "/" + name + ":" + version + " to:  " + target + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kGreenPushed + target + " \u2705\n\n"), std::string::npos);
    std::string why;
    EXPECT_EQ(dest_->Tags("mirror/" + name, &why), std::vector<std::string>{version}) << why;
  }
  // Confirms the setup never pushed kube-proxy to the source, so the command had no remote copy to
  // pull.
  EXPECT_EQ(source_->Tags("k8s/kube-proxy").size(), 0u) << "kube-proxy was expected only in the local store";
}

// Pulls run ahead of pushes; a pull that fails in the middle of the release still ends the migration at
// that image: every image before it moved, with its lines in order, then the error, and nothing after.
TEST_F(RegistryCommandTest, FailingPullEndsTheMigrationAtThatImage) {
  auto [rel, images] = PickRelease();
  ASSERT_FALSE(rel.empty());
  // At least four images are needed, so two move before the missing third one and at least one
  // comes after it. For example, with names a, b, c, d, c is missing: a and b must reach the
  // destination, while c and d must not.
  ASSERT_GE(images.size(), 4u);
  const std::string src = source_->address() + "/pf";
  SeedProbe(src);
  // The third image in migration order is in neither the source nor the local store.
  const std::string missing = std::next(images.begin(), 2)->first;
  for (const auto& [name, version] : images) {
    // The probe's pause:3.1 is already in the source because of SeedProbe.
    if (name == missing || (name == "pause" && version == "3.1")) continue;  // the probe's image is there
    std::string ref = src + "/" + name + ":" + version;
    ASSERT_TRUE(engine_->ImportImage(ref)) << ref;
    ASSERT_EQ(engine_->Docker({"push", ref}).status, 0) << ref;
    ASSERT_EQ(engine_->Docker({"rmi", ref}).status, 0) << ref;
  }
  LoginToDest();
  const std::string to = dest_->address() + "/pf";
  auto r = RunRegistry({"--to", to, "--from", src, "--version", rel});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  std::string moved;
  // Stops at the missing image, so for the two images before it, this builds the exact block each
  // one prints: from/to, tagged, pushing, pushed, then a blank line.
  for (auto it = images.begin(); it->first != missing; ++it) {
    std::string source = src + "/" + it->first + ":" + it->second, target = to + "/" + it->first + ":" + it->second;
    moved += "from:  " + source + " to:  " + target + "\n" + "tagged " + target + "\n" + "pushing " + target +
             "  to registry  " + to + "\n" + kGreenPushed + target + " \u2705\n\n";
  }
  // Anything printed before the first migration line, such as probe and info messages, is ignored.
  auto at = r.out.find("from:  ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string rest = r.out.substr(at);
  // After the moved blocks comes one more newline and then the error, with nothing in between.
  EXPECT_TRUE(rest.starts_with(moved + "\n[ERROR] ")) << r.out;
  EXPECT_NE(rest.find(missing), std::string::npos) << "the error names the image: " << r.out;
  // Searching from the end of the moved blocks makes sure no migration or push line follows the
  // error.
  EXPECT_EQ(rest.find("from:", moved.size()), std::string::npos) << r.out;
  EXPECT_EQ(rest.find("pushing", moved.size()), std::string::npos) << r.out;

  // The flag turns true at the missing image and stays true, so that image and every one after it
  // must have no tags at the destination.
  bool after = false;
  for (const auto& [name, version] : images) {
    SCOPED_TRACE(name);
    after = after || name == missing;
    std::string why;
    std::vector<std::string> tags = dest_->Tags("pf/" + name, &why);
    if (after) {
      EXPECT_TRUE(tags.empty());
    } else {
      EXPECT_EQ(tags, std::vector<std::string>{version}) << why;
    }
  }
}

// No LoginToDest call, and the images are only imported locally, so the push to the credentialed
// destination fails.
TEST_F(RegistryCommandTest, PushWithoutLoginAsksForLogin) {
  const std::string src = source_->address() + "/nl";
  SeedProbe(src);
  auto [rel, images] = PickRelease();
  ASSERT_FALSE(rel.empty());
  for (const auto& [name, version] : images) ASSERT_TRUE(engine_->ImportImage(src + "/" + name + ":" + version));
  auto r = RunRegistry({"--to", dest_->address() + "/nologin", "--from", src, "--version", rel});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(kRedFailed + dest_->address() + "/nologin/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[ERROR] Please login to registry " + dest_->address() + "/nologin\n"), std::string::npos)
      << r.out;
  // The destination is shared by the whole suite, so its catalog may already hold other tests'
  // repositories; in that case, only this test's etcd repository is checked.
  EXPECT_TRUE(dest_->Catalog().empty() || dest_->Tags("nologin/etcd").empty());
}

// The archives sit in the directory the command reads, and their images are removed from the
// engine, so they have to be loaded from the files. The foreign archive's image is outside the
// default location and must stay unloaded, which the final image inspect checks. The requested
// version is replaced by the latest supported release, and the command reports it on an INFO line.
TEST_F(RegistryCommandTest, LocalArchivesInComponentOrder) {
  const std::string def = docker::DefaultRegistryLocation();
  const std::string dir = "/usr/local/share/kubeadm/";
  // Two component archives (etcd, kube-proxy), one foreign archive that must not be loaded, no others.
  struct Archive {
    std::string file, ref;
  } archives[] = {{"kube-proxy.tar", def + "/kube-proxy:v9.9.1"},
                  {"etcd.tar", def + "/etcd:3.9.9"},
                  {"foreign.tar", source_->address() + "/foreign/thing:1"}};
  box_.WriteFile(dir + "readme.txt", "not an archive\n");
  for (const auto& a : archives) {
    ASSERT_TRUE(engine_->ImportImage(a.ref));
    auto saved = engine_->Docker({"save", "-o", box_.WritablePath(dir + a.file), a.ref});
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_EQ(engine_->Docker({"rmi", a.ref}).status, 0);
  }
  auto r = RunRegistry({"--to", source_->address() + "/fromlocal", "--local", "--version", "v1.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string latest = release::GetLatestSupportedRelease().Release;
  EXPECT_NE(r.out.find("[INFO] using version v1.0.0 instead using " + latest +
                       " --local does not support versioning..\n"),
            std::string::npos)
      << r.out;
  // etcd comes before kube-proxy in component order, whatever the file names' order.
  auto etcd = r.out.find(kGreenPushed + source_->address() + "/fromlocal/etcd:3.9.9");
  auto proxy = r.out.find(kGreenPushed + source_->address() + "/fromlocal/kube-proxy:v9.9.1");
  ASSERT_NE(etcd, std::string::npos) << r.out;
  ASSERT_NE(proxy, std::string::npos) << r.out;
  EXPECT_LT(etcd, proxy);
  EXPECT_EQ(source_->Tags("fromlocal/etcd"), std::vector<std::string>{"3.9.9"});
  EXPECT_EQ(source_->Tags("fromlocal/kube-proxy"), std::vector<std::string>{"v9.9.1"});
  EXPECT_EQ(r.out.find("foreign"), std::string::npos) << r.out;
  EXPECT_NE(engine_->Docker({"image", "inspect", source_->address() + "/foreign/thing:1"}).status, 0)
      << "the foreign archive was loaded";
}

// Every archive is loaded before anything is pushed: an archive that cannot be loaded stops the
// migration with nothing pushed, even when an archive before it in component order was loaded.
TEST_F(RegistryCommandTest, LocalArchivesAreAllLoadedBeforeAnyPush) {
  const std::string def = docker::DefaultRegistryLocation();
  const std::string dir = "/usr/local/share/kubeadm/";
  const std::string ref = def + "/etcd:3.9.8";
  box_.WriteFile(dir + "kube-proxy.tar", "not a tar archive\n");
  ASSERT_TRUE(engine_->ImportImage(ref));
  auto saved = engine_->Docker({"save", "-o", box_.WritablePath(dir + "etcd.tar"), ref});
  ASSERT_EQ(saved.status, 0) << saved.err;
  ASSERT_EQ(engine_->Docker({"rmi", ref}).status, 0);
  auto r = RunRegistry({"--to", source_->address() + "/loadfirst", "--local"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] error loading"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pushing"), std::string::npos) << r.out;
  EXPECT_TRUE(source_->Tags("loadfirst/etcd").empty());
}

// All cases run one after another in the same sandbox, and their changes to it stay. The
// docker-down case is last, so stopping the unit cannot affect the cases before it; reordering the
// cases would change that. Expected texts are matched verbatim, spelling and spacing included, so
// they must change together with the binary's messages.
TEST_F(RegistryCommandTest, FailuresBeforeAnyImageMoves) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string error;
    bool docker_down = false;
    // This writes a non-archive file, so the archive directory exists but holds no archives.
    bool tar_dir = false;
  } cases[] = {
      {"--to as the last word", {"--from", "a", "--to"}, "[ERROR] Please provide a valid local registry location"},
      {"--to with an empty value", {"--to", " ", "--local"}, "[ERROR] Please provide a valid local registry location"},
      {"no archives", {"--to", "127.0.0.1:1/x", "--local"}, "[ERROR] no files where found in/usr/local/share/kubeadm/",
       false, true},
      {"docker not running", {"--to", "127.0.0.1:1/x", "--local"}, "Failed to vaildate docker is running", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tar_dir) box_.WriteFile("/usr/local/share/kubeadm/readme.txt", "x\n");
    if (c.docker_down) tools_->SetUnit("docker", "inactive", "dead", "enabled");
    auto r = RunRegistry(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace corvane::testing
