// A master's restart after its files were switched: the order of keepalived, the manifests and the
// waits, as a recording host sees them, what the node is left with when a wait runs out, and the wait for
// a step a killed run left running on the node.
#include "certs/node_renew.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/scratch_dir.hpp"
#include "util/clock.hpp"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A host whose pods follow their manifests after `lag` looks, and which records what was done to it.
struct RecordingHost {
  RenewLayout layout;
  std::vector<std::string> events;
  bool keepalived_running = true;
  int looks_since_change = 0;
  bool pods_wanted = true;
  bool pods_stop = true;  // false: the pods never end (a kubelet that does not act)
  int lag = 2;

  bool PodsUp() {
    const bool present = fs::exists(layout.manifests_dir + "etcd.yaml");
    if (present != pods_wanted) {
      pods_wanted = present;
      looks_since_change = 0;
      events.push_back(present ? "manifests back" : "manifests out");
    }
    ++looks_since_change;
    if (!pods_stop) return true;
    return looks_since_change > lag ? present : !present;
  }

  NodeHost Host() {
    return {.etcd_answers = [this] { return PodsUp(); },
            .api_answers = [this] { return PodsUp(); },
            .holds_vip = [this] { return keepalived_running; },
            .keepalived = [this](std::string_view action) -> Status {
              events.push_back("keepalived " + std::string(action));
              keepalived_running = action == "start";
              return Ok();
            }};
  }
};

config::ClusterConfig Ha(bool load_balancer) {
  config::ClusterConfig c;
  c.Nodes = {"198.18.0.10", "198.18.0.11", "198.18.0.12"};
  c.MyIp = "198.18.0.10";
  c.VipIp = "198.18.0.100";
  if (load_balancer) c.LoadBalancer = "198.18.0.2:6443";
  return c;
}

class RestartNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.layout = {.kube_dir = dir_.path() + "/kubernetes/", .manifests_dir = dir_.path() + "/kubernetes/manifests/"};
    ASSERT_TRUE(dir_.Write("kubernetes/manifests/etcd.yaml", "kind: Pod\n"));
    ASSERT_TRUE(dir_.Write("kubernetes/manifests/kube-apiserver.yaml", "kind: Pod\n"));
    // A node whose files were switched: only the marker matters to the restart.
    ASSERT_TRUE(dir_.Write("kubernetes/certs-renew/stage", "switched\n"));
  }
  ScratchDir dir_;
  RecordingHost host_;
  std::vector<std::chrono::milliseconds> slept_;
  std::function<void()> on_sleep_;  // after each pause
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) {
    slept_.push_back(d);
    if (on_sleep_) on_sleep_();
  }};
};

TEST_F(RestartNodeTest, TheVirtualIPLeavesBeforeThePodsStopAndKeepalivedReturnsOnceTheyAnswer) {
  Status st = RestartNode(Ha(false), host_.layout, host_.Host());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"keepalived stop", "manifests out", "manifests back", "keepalived start"}));
  EXPECT_FALSE(fs::exists(host_.layout.work_dir())) << "the work directory stayed after a complete restart";
  EXPECT_TRUE(fs::exists(host_.layout.manifests_dir + "kube-apiserver.yaml"));
  EXPECT_FALSE(slept_.empty());
}

TEST_F(RestartNodeTest, BehindALoadBalancerKeepalivedIsLeftAlone) {
  ASSERT_TRUE(RestartNode(Ha(true), host_.layout, host_.Host()));
  EXPECT_EQ(host_.events, (std::vector<std::string>{"manifests out", "manifests back"}));
}

TEST_F(RestartNodeTest, PodsThatDoNotStopLeaveTheNodeServingAndTheRestartToTheNextRun) {
  host_.pods_stop = false;
  Status st = RestartNode(Ha(false), host_.layout, host_.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the control-plane pods did not stop within 60 seconds after their manifests were "
                               "taken out");
  EXPECT_EQ(host_.events.back(), "keepalived start");
  EXPECT_TRUE(fs::exists(host_.layout.manifests_dir + "etcd.yaml"));
  EXPECT_EQ(ReadStage(host_.layout), RenewStage::Switched);
  EXPECT_EQ(slept_.size(), 60u) << "the wait is not bounded by its 60 one-second looks";
}

// A restart step of a killed run still holding the node (its lock taken through another descriptor): the
// new step touches nothing until it has ended, then restarts; when it never ends the new step gives up
// with the node as it was.
TEST_F(RestartNodeTest, WaitsForAStepAKilledRunLeftRunning) {
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the other step ends" : "the other step never ends");
    slept_.clear();
    host_.events.clear();
    int other = ::open(host_.layout.kube_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    on_sleep_ = [&] {
      if (!ends || slept_.size() != 5) return;
      EXPECT_TRUE(host_.events.empty()) << "the step acted while another one held the node";
      ::close(other);
      other = -1;
    };
    Status st = RestartNode(Ha(false), host_.layout, host_.Host());
    if (other >= 0) ::close(other);
    if (ends) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(host_.events,
                (std::vector<std::string>{"keepalived stop", "manifests out", "manifests back", "keepalived start"}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "another renewal step still runs on this master after 270 seconds");
      EXPECT_TRUE(host_.events.empty());
      EXPECT_EQ(slept_.size(), 270u);
      EXPECT_EQ(ReadStage(host_.layout), RenewStage::Switched);
      EXPECT_TRUE(fs::exists(host_.layout.manifests_dir + "etcd.yaml"));
    }
  }
}

TEST_F(RestartNodeTest, ANodeWithNothingToRestartIsNotTouched) {
  fs::remove_all(host_.layout.work_dir());
  ASSERT_TRUE(RestartNode(Ha(false), host_.layout, host_.Host()));
  EXPECT_TRUE(host_.events.empty());
}

}  // namespace
}  // namespace corvane::certs
