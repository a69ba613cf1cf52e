// The whole preparation of `up`: read, check, render.
#include "config/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::config {
namespace {

using corvane::testing::ModeOf;

namespace fs = std::filesystem;
// Source tree root fixed at build time; Prepare reads templates from its share/corvane/ directory.
const std::string kSource = CORVANE_SOURCE_DIR;

// Runs body in a child with its own mount namespace in which the source manifests lie in the addon template
// directory; true when the body returned true.
bool WithInstalledManifests(const std::function<bool()>& body) {
  // Runs in a child so the mounts below never touch the test process's own mount table.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new mount namespace, recursively private so nothing propagates back, then a tmpfs over
    // /usr/local hiding its real contents; any failure, for example without privileges, makes the
    // child exit 1.
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr) == 0;
    if (ok) {
      // Places the built manifests where preparation expects the addon templates.
      fs::create_directories("/usr/local/share/kubeadm");
      for (const char* name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
        fs::copy_file(std::string(CORVANE_BUILD_DIR) + "/share/kubeadm/" + name, std::string("/usr/local/share/kubeadm/") + name);
      }
      // Results cross back only through the exit status, so body must return its verdict instead
      // of using gtest assertions.
      ok = body();
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or any nonzero exit counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ReadConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp, not /usr/local, so files rendered in the child stay visible to the parent's
    // checks.
    char tmpl[] = "/tmp/prepare-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Trailing slash so file names join directly, as out_ + "ha.yaml".
    out_ = dir_ + "/run/kubeadm/configs/";
    // Every grep the preparation runs reports no match.
    spawn_.On("grep", testing::FakeAnswer{.exit_status = 1});
    // kubeadm 1.12.10 installed, matching the k8sversion of the first test.
    spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.12.10-1.0.11.el7.x86_64\n"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Prepares from a description in a child namespace; true on success.
  bool Prepare(const std::string& description, bool lb = false) {
    // The description is written fresh each call, replacing any earlier one.
    std::string path = dir_ + "/ha.yaml";
    std::ofstream(path, std::ios::trunc) << description;
    // Fake answers registered before the fork are in the child's copy of spawn_.
    return WithInstalledManifests([&] {
      auto r = ReadConfiguration(path, kSource + "/share/corvane/", out_, lb);
      return r.has_value() && *r != nullptr && (*r)->MyIp == "127.0.0.1";
    });
  }

  std::string dir_, out_;
  testing::FakeSpawn spawn_;
  olog::ScopedConsoleCapture console_;
  olog::ScopedLogCapture log_;
};

TEST_F(ReadConfigurationTest, ThreeMastersOf112GetEveryFile) {
  ASSERT_TRUE(Prepare("clusters:\n- nodes: [127.0.0.1, 203.0.113.2, 203.0.113.3]\n  vip: 10.0.0.100\n"
                      "  image: reg.test/kubernetes/\n  k8sversion: v1.12.10\n"));
  // The output directory 0700 and the copied description 0600.
  EXPECT_EQ(ModeOf(out_), 0700u);
  EXPECT_EQ(ModeOf(out_ + "ha.yaml"), 0600u);
  for (const char* node : {"127.0.0.1", "203.0.113.2", "203.0.113.3"}) {
    EXPECT_TRUE(fs::exists(out_ + "keepalived-" + node)) << node;
    EXPECT_EQ(ModeOf(out_ + "kubeadm-config-" + node), 0600u) << node;
  }
  for (const char* name : {"check_apiserver.sh", "etcd-clusters", "20-pod-infra-image.conf", "flannel-tl.yaml",
                           "kubernetes-dashboard-self-certs.yaml"}) {
    EXPECT_TRUE(fs::exists(out_ + name)) << name;
  }
}

// A later kubeadm release, overriding the fixture's 1.12.10 answer.
TEST_F(ReadConfigurationTest, SingleMasterOfLaterReleasesHasNoKeepalivedOrEtcdList) {
  spawn_.On("rpm -q kubeadm", testing::FakeAnswer{.out = "kubeadm-1.13.12-1.0.1.el7.x86_64\n"});
  ASSERT_TRUE(Prepare("clusters:\n- nodes: [127.0.0.1]\n  image: reg.test/kubernetes\n  k8sversion: v1.13.12\n"));
  EXPECT_TRUE(fs::exists(out_ + "kubeadm-config-127.0.0.1"));
  EXPECT_FALSE(fs::exists(out_ + "keepalived-127.0.0.1"));
  EXPECT_FALSE(fs::exists(out_ + "check_apiserver.sh"));
  EXPECT_FALSE(fs::exists(out_ + "etcd-clusters"));
}

TEST_F(ReadConfigurationTest, AFailedCheckRendersNothing) {
  // Three nodes without a vip fail the check.
  EXPECT_FALSE(Prepare("clusters:\n- nodes: [127.0.0.1, 203.0.113.2, 203.0.113.3]\n  image: reg.test/kubernetes\n"
                       "  k8sversion: v1.12.10\n"));
  EXPECT_TRUE(fs::exists(out_ + "ha.yaml"));  // the copy is made before the check
  EXPECT_FALSE(fs::exists(out_ + "kubeadm-config-127.0.0.1"));
  // Unparsable YAML also fails.
  EXPECT_FALSE(Prepare("clusters: [\n"));
}

}  // namespace
}  // namespace corvane::config
