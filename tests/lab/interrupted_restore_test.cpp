// Restores cut off part-way, as a power cut or a lost session ends them, on a three-master lab: each case
// kills `corvane restore` at one step, checks what the cluster is left with, and runs the same command
// again, which must bring the cluster back as a whole run would. The cases run in order on one lab; the
// backup holds k1, k2 was written after it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Has;
using testing::Eventually;
using testing::LabMember;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;

class InterruptedRestoreTest : public testing::SharedLabSuite<InterruptedRestoreTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = 3, .workers = 0, .shared_dir = true}; }
  // Up, a backup between a key written before it and one written after it.
  static std::string Prepare(MultiMasterLab& lab) {
    const std::string backups = lab.shared_dir() + "/backups";
    fs::create_directory(backups);
    fs::permissions(backups, fs::perms::owner_all);
    RunResult up = lab.Up();
    if (up.status != 0) return "up: " + up.out + up.err + lab.Diagnostics();
    lab.Etcdctl(0, "put k1 before-backup");
    RunResult backup = lab.Corvane(0, {"backup", backups});
    if (backup.status != 0) return "backup: " + backup.out + backup.err;
    lab.Etcdctl(0, "put k2 after-backup");
    for (const auto& e : fs::directory_iterator(backups)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("fulldir-") && name.ends_with(".tar")) archive_ = e.path().string();
    }
    return archive_.empty() ? "the backup left no archive in " + backups : "";
  }

 protected:

  // The members master m's etcd lists, as "started|unstarted <peer URL>", sorted; empty when it does not
  // answer.
  static std::vector<std::string> Members(int m) { return testing::MemberStates(lab_->Members(m)); }
  static std::string PeerUrl(int m) { return "https://" + lab_->address(m) + ":2380"; }
  static std::vector<std::string> AllStarted() { return testing::AllStarted(*lab_, 3); }
  // Waits (up to 30 s) until master 0 lists every member started: a restored member joins once the kubelet
  // that restore.sh restarted has started it.
  static void WaitForAllStarted() {
    Eventually([] { return Members(0) == AllStarted(); }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  }
  static bool WaitForHealth(int m) {
    return Eventually([m] { return lab_->Etcdctl(m, "endpoint health").status == 0; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(500));
  }
  static bool HasManifest(int m) { return lab_->Shell(m, "test -f /etc/kubernetes/manifests/etcd.yaml").status == 0; }
  static std::string Get(int m, const std::string& key) {
    return lab_->Etcdctl(m, "get --print-value-only " + key).out;
  }
  // The cluster of the backup on every master: healthy, k1 there, nothing written after the backup.
  static void ExpectTheBackupsCluster() {
    WaitForAllStarted();
    EXPECT_EQ(Members(0), AllStarted());
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE("master " + std::to_string(m));
      EXPECT_EQ(lab_->Etcdctl(m, "endpoint health").status, 0);
      EXPECT_EQ(Get(m, "k1"), "before-backup\n");
      EXPECT_EQ(Get(m, "k2"), "");
    }
  }

  static inline std::string archive_;
};

// One lost master, its restore cut off after its member was added again but before the member ran: the
// cluster keeps quorum with an unstarted member; the same command again rebuilds the master.
TEST_F(InterruptedRestoreTest, OneMasterRestoreCutOffAfterItsMemberWasReAdded) {
  RunResult broken = lab_->Shell(
      1, "systemctl stop kubelet && printf 'not a database' > /var/lib/etcd/member/snap/db && systemctl start kubelet");
  ASSERT_EQ(broken.status, 0) << broken.out << broken.err;

  // The node checks on the lost master come after the member was added again.
  MultiMasterLab::CutOffRun cut = lab_->CorvaneCutOff(0, {"restore", archive_}, "", {.node = 1, .call = "getenforce"});
  ASSERT_EQ(cut.call, "getenforce") << cut.result.out << cut.result.err;
  EXPECT_TRUE(Has(cut.result.out, "one node failure " + lab_->address(1) + "\n")) << cut.result.out;
  EXPECT_FALSE(Has(cut.result.out, "[COMPLETED]")) << cut.result.out;
  // Left: the two others serve the cluster with its data; the lost master's member is listed again, not
  // started, and its node holds no data yet.
  std::vector<std::string> left = {"started " + PeerUrl(0), "started " + PeerUrl(2), "unstarted " + PeerUrl(1)};
  std::sort(left.begin(), left.end());  // as Members lists them
  EXPECT_EQ(Members(0), left);
  EXPECT_EQ(Get(0, "k2"), "after-backup\n");
  EXPECT_NE(lab_->Shell(1, "test -e /var/lib/etcd/member").status, 0);

  RunResult again = lab_->Corvane(0, {"restore", archive_});
  ASSERT_EQ(again.status, 0) << again.out << again.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(again.out, "one node failure " + lab_->address(1) + "\n")) << again.out;
  EXPECT_TRUE(Has(again.out, "[COMPLETED] Restore completed")) << again.out;
  WaitForAllStarted();
  EXPECT_EQ(Members(0), AllStarted());
  EXPECT_EQ(lab_->Etcdctl(1, "endpoint health").status, 0);
  EXPECT_EQ(Get(1, "k1"), "before-backup\n");
  EXPECT_EQ(Get(1, "k2"), "after-backup\n");
}

// A forced full restore cut off at each of its stages: tearing the masters down, restoring the first
// master (locally), restoring the second (over SSH), starting the last. What each leaves is checked, then
// the same command again must restore every master from the backup, dropping what was written after it.
TEST_F(InterruptedRestoreTest, FullRestoreCutOffAtEachStageThenRunAgain) {
  struct Stage {
    std::string name;
    MultiMasterLab::CutOff at;
    std::function<void()> left;
  };
  const std::vector<Stage> stages = {
      {"teardown of the second master", {.node = 1, .call = "kubeadm reset"},
       [] {
         // The first master is torn down, the other two still serve the live data.
         EXPECT_FALSE(HasManifest(0));
         EXPECT_TRUE(HasManifest(1));
         EXPECT_TRUE(HasManifest(2));
         EXPECT_EQ(Get(1, "k2"), "after-backup\n");
       }},
      {"keepalived of the first master", {.node = 0, .call = "systemctl restart keepalived"},
       [] {
         // Every master torn down; the first holds its restored files, and no member runs.
         EXPECT_TRUE(HasManifest(0));
         EXPECT_FALSE(HasManifest(1));
         EXPECT_FALSE(HasManifest(2));
         EXPECT_NE(lab_->Etcdctl(0, "endpoint health").status, 0);
       }},
      {"node checks of the second master", {.node = 1, .call = "getenforce"},
       [] {
         // The first master restored and started, but alone it has no quorum; the second holds its files.
         EXPECT_TRUE(HasManifest(0));
         EXPECT_TRUE(HasManifest(1));
         EXPECT_FALSE(HasManifest(2));
         EXPECT_NE(lab_->Etcdctl(0, "endpoint health").status, 0);
       }},
      {"kubelet of the last master", {.node = 2, .call = "systemctl restart kubelet"},
       [] {
         // Two masters run the backup's cluster; the third holds its restored files and runs nothing.
         EXPECT_TRUE(HasManifest(2));
         EXPECT_NE(lab_->Etcdctl(2, "endpoint health").status, 0);
         ASSERT_TRUE(WaitForHealth(0)) << lab_->Diagnostics();
         EXPECT_EQ(Get(0, "k1"), "before-backup\n");
         EXPECT_EQ(Get(0, "k2"), "");
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    ASSERT_TRUE(WaitForHealth(0));
    ASSERT_EQ(lab_->Etcdctl(0, "put k2 after-backup").status, 0);
    MultiMasterLab::CutOffRun cut = lab_->CorvaneCutOff(0, {"restore", archive_, "--force"}, "", stage.at);
    ASSERT_TRUE(cut.call.starts_with(stage.at.call)) << cut.call << cut.result.out << cut.result.err;
    EXPECT_FALSE(Has(cut.result.out, "[COMPLETED]")) << cut.result.out;
    stage.left();

    RunResult again = lab_->Corvane(0, {"restore", archive_, "--force"});
    ASSERT_EQ(again.status, 0) << again.out << again.err << lab_->Diagnostics();
    EXPECT_TRUE(Has(again.out, "[COMPLETED] Restore completed")) << again.out;
    ExpectTheBackupsCluster();
  }
}

}  // namespace
}  // namespace corvane
