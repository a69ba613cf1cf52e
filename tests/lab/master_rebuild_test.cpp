// One lost master rebuilt by `restore` from a backup, for each master of a three-master lab in turn, the
// first included, in the ways an administrator meets: a master whose etcd data broke, restored from a
// master other than the first; the failed master running the restore itself; a master whose disk was
// replaced (a fresh machine at the same address: the package and root's SSH set-up, nothing of the
// cluster). Each case ends with every member started in one cluster under the cluster's own ID, the
// rebuilt member under a new member ID, and the data of the cluster kept. The cases run in order on one
// lab, each on the cluster the one before left.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;

class MasterRebuildTest : public testing::SharedLabSuite<MasterRebuildTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = 3, .workers = 0, .shared_dir = true}; }
  static std::string Prepare(MultiMasterLab& lab) {
    RunResult up = lab.Up();
    if (up.status != 0) return "up: " + up.out + up.err;
    const std::string backups = lab.shared_dir() + "/backups";
    fs::create_directory(backups);
    fs::permissions(backups, fs::perms::owner_all);
    if (lab.Etcdctl(0, "put k1 before-backup").status != 0) return "put k1";
    RunResult backup = lab.Corvane(0, {"backup", backups});
    if (backup.status != 0) return "backup: " + backup.out + backup.err;
    for (const auto& e : fs::directory_iterator(backups)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("fulldir-") && name.ends_with(".tar")) archive_ = e.path().string();
    }
    if (archive_.empty()) return "no archive in " + backups;
    return lab.Etcdctl(0, "put k2 after-backup").status == 0 ? "" : "put k2";
  }

 protected:
  static std::string MemberId(int master) { return testing::MemberId(*lab_, master); }
  static std::string ClusterId(int master) { return testing::ClusterId(*lab_, master); }
  static std::vector<std::string> Started(int master) { return testing::MemberStates(lab_->Members(master)); }

  // Stops a master's etcd and leaves it data it cannot start on, as a broken disk would.
  static void BreakEtcd(int master) {
    RunResult r = lab_->Shell(master, "systemctl stop kubelet && printf 'not a database' > /var/lib/etcd/member/snap/db"
                                      " && systemctl start kubelet");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Leaves a master as a new machine at the same address would be: the package installed and root's SSH
  // set up, nothing of the cluster (no kubelet running, no cluster files, no virtual IP set-up).
  static void ReplaceDisk(int master) {
    RunResult r = lab_->Shell(master,
                              "systemctl stop kubelet; systemctl stop keepalived; "
                              "rm -rf /etc/kubernetes /var/lib/etcd /var/lib/kubelet /usr/local/share/kubeadm/run "
                              "/etc/keepalived/keepalived.conf /tmp/.kubeadm /root/.kube /root/ha.yaml");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Rebuilds `failed` (after `lose` took it down) with `restore` run on `runner`, then checks the cluster.
  void RebuildAndCheck(int failed, int runner, void (*lose)(int)) {
    const std::string cluster = ClusterId((failed + 1) % 3);
    ASSERT_NE(cluster, "");
    const std::string old_id = MemberId(failed);
    ASSERT_NE(old_id, "");
    lose(failed);
    ASSERT_NE(lab_->Etcdctl(failed, "endpoint health").status, 0) << "the lost member still answers";

    RunResult r = lab_->Corvane(runner, {"restore", archive_});
    ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
    EXPECT_TRUE(Has(r.out, "one node failure " + lab_->address(failed) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "etcd member of " + lab_->address(failed) + " joined the cluster\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;

    // Reported complete only once joined: every member is started at once, seen from every master.
    const std::vector<std::string> expected = testing::AllStarted(*lab_, 3);
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE("master " + std::to_string(m));
      EXPECT_EQ(Started(m), expected);
      EXPECT_EQ(ClusterId(m), cluster);
      EXPECT_EQ(lab_->Etcdctl(m, "get --print-value-only k1").out, "before-backup\n");
      EXPECT_EQ(lab_->Etcdctl(m, "get --print-value-only k2").out, "after-backup\n");
    }
    const std::string new_id = MemberId(failed);
    EXPECT_NE(new_id, "");
    EXPECT_NE(new_id, old_id);
  }

  static inline std::string archive_;
};

// kubeadm writes the first master's etcd manifest without an initial-cluster-state argument: the
// rebuilt member must still join the running cluster rather than found one of its own.
TEST_F(MasterRebuildTest, FirstMasterRestoredFromTheSecond) { RebuildAndCheck(0, 1, BreakEtcd); }

TEST_F(MasterRebuildTest, ThirdMasterRestoresItself) { RebuildAndCheck(2, 2, BreakEtcd); }

TEST_F(MasterRebuildTest, SecondMasterWithANewDiskRestoredFromTheFirst) { RebuildAndCheck(1, 0, ReplaceDisk); }

TEST_F(MasterRebuildTest, FirstMasterWithANewDiskRestoredFromTheThird) { RebuildAndCheck(0, 2, ReplaceDisk); }

}  // namespace
}  // namespace corvane
