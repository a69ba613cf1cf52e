// Backup and restore of a three-master cluster on the lab (tests/harness/lab/), with real etcd members:
// a backup into storage every master shares, a backup that misses a master's archive, the loss of one
// master's etcd data rebuilt by `restore` from its archive while the others keep the cluster, spoilt
// backups refused before anything is torn down, and the question before a full restore. The cases run
// in order on one lab.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/file_checks.hpp"
#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::LabMember;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;


class DisasterRecoveryTest : public testing::SharedLabSuite<DisasterRecoveryTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = 3, .workers = 0, .shared_dir = true}; }
  static std::string Prepare(MultiMasterLab& lab) {
    fs::create_directory(Backups());
    fs::permissions(Backups(), fs::perms::owner_all);
    RunResult up = lab.Up();
    return up.status == 0 ? "" : "up: " + up.out + up.err;
  }

 protected:

  static std::string Backups() { return lab_->shared_dir() + "/backups"; }
  // The restore archives ("fulldir-<epoch>.tar") in the backup location, oldest first (a restore leaves
  // the node archives it unpacked beside them).
  static std::vector<std::string> Archives() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Backups(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("fulldir-") && name.ends_with(".tar")) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Get(int master, const std::string& key) {
    return lab_->Etcdctl(master, "get --print-value-only " + key).out;
  }
  static std::vector<std::string> Started(int master) { return testing::MemberStates(lab_->Members(master)); }
  // Stops a master's etcd and leaves it data it cannot start on, as a broken disk would.
  static void BreakEtcd(int master) {
    RunResult r = lab_->Shell(master, "systemctl stop kubelet && printf 'not a database' > /var/lib/etcd/member/snap/db"
                                      " && systemctl start kubelet");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(DisasterRecoveryTest, BackupHoldsEveryMasterAndTheSnapshotPrivately) {
  ASSERT_EQ(lab_->Etcdctl(0, "put k1 before-backup").status, 0);
  RunResult r = lab_->Corvane(0, {"backup", Backups()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  const std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 1u) << r.out;
  EXPECT_EQ(testing::ModeOf(archives.front()) & 0077, 0u) << archives.front();
  RunResult listing = lab_->Shell(0, "tar -tf '" + archives.front() + "' | sort");
  for (int m = 0; m < 3; ++m) EXPECT_TRUE(Has(listing.out, "backup-" + lab_->address(m) + "-")) << listing.out;
  EXPECT_TRUE(Has(listing.out, "etcd-snap.db")) << listing.out;
  // The folder of the node archives is for root alone.
  const std::string fulldir = archives.front().substr(0, archives.front().size() - 4);
  EXPECT_EQ(testing::ModeOf(fulldir), 0700u);
}

// The backup verified itself (its snapshot restored for real in the cluster's etcd image) before it
// took its name; `verify` says the same of it. A copy with one byte of a master's node archive changed
// (in the archive's zero padding, so that it still unpacks) is refused by both, naming that master and
// that file, and the restore refuses it before anything is torn down.
TEST_F(DisasterRecoveryTest, TheBackupVerifiesAndACorruptedCopyIsRefusedNamingMasterAndFile) {
  ASSERT_FALSE(Archives().empty());
  const std::string archive = Archives().front();
  RunResult ok = lab_->Corvane(0, {"verify", archive});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(Has(ok.out, "[INFO] trial restore ok\n")) << ok.out;

  const std::string copy = lab_->shared_dir() + "/corrupted.tar";
  const std::string node = "backup-" + lab_->address(1) + "-";
  RunResult spoilt = lab_->Shell(
      0, "set -e; w=$(mktemp -d); cd \"$w\"; tar -xf '" + archive + "'; f=$(ls " + node +
             "*.tar); printf 'X' | dd of=\"$f\" bs=1 seek=$(( $(stat -c %s \"$f\") - 10 )) conv=notrunc 2>/dev/null; "
             "tar -cf '" + copy + "' $(tar -tf '" + archive + "' | grep -v '/.')" + "; echo \"$f\"; rm -rf \"$w\"");
  ASSERT_EQ(spoilt.status, 0) << spoilt.out << spoilt.err;
  const std::string file = utils::TrimSpace(spoilt.out);

  RunResult bad = lab_->Corvane(0, {"verify", copy});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  const std::string why = "master " + lab_->address(1) + ", file " + file + ": SHA-256 differs";
  EXPECT_TRUE(Has(bad.out, why)) << bad.out;

  std::vector<std::string> manifests;
  for (int m = 0; m < 3; ++m) manifests.push_back(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"));
  RunResult r = lab_->Corvane(0, {"restore", copy, "--force"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, why)) << r.out;
  EXPECT_FALSE(Has(r.out, "Cleaning up node")) << r.out;
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), manifests[static_cast<size_t>(m)])
        << "master " << m;
    EXPECT_TRUE(lab_->box(m).Exists("/etc/kubernetes/pki/etcd/ca.crt")) << "master " << m;
  }
  fs::remove(copy);
}

TEST_F(DisasterRecoveryTest, BackupMissingAMastersArchiveFailsNamingIt) {
  // The third master writes into a folder of its own disk instead of the shared storage.
  ASSERT_EQ(lab_->Shell(2, "mount -t tmpfs tmpfs '" + lab_->shared_dir() + "'").status, 0);
  RunResult r = lab_->Corvane(0, {"backup", Backups()});
  lab_->Shell(2, "umount '" + lab_->shared_dir() + "'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "[" + lab_->address(2) + "]")) << r.out;
  EXPECT_FALSE(Has(r.out, "[" + lab_->address(1))) << r.out;
}

TEST_F(DisasterRecoveryTest, OneLostMasterIsRebuiltFromItsArchive) {
  ASSERT_FALSE(Archives().empty());
  const std::string archive = Archives().front();
  ASSERT_EQ(lab_->Etcdctl(0, "put k2 after-backup").status, 0);
  const std::string old_id = testing::MemberId(*lab_, 1);
  ASSERT_NE(old_id, "");
  BreakEtcd(1);
  ASSERT_NE(lab_->Etcdctl(1, "endpoint health").status, 0) << "the broken member still answers";

  RunResult r = lab_->Corvane(0, {"restore", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(r.out, "one node failure " + lab_->address(1) + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;
  // The health check's 35-second gap between a member's two answers, here and on the masters asked over
  // SSH, was shortened by the lab (the pause is the product's; its length is not what is tested).
  for (int m : {0, 2}) EXPECT_TRUE(Has(lab_->ShortenedPauses(m), " corvane 35\n")) << "master " << m;

  // Three started members again, the rebuilt one under a new member ID; the cluster kept its data. The
  // rebuilt member starts with the kubelet that restore.sh restarted: give it a moment to join.
  std::vector<std::string> expected;
  for (int m = 0; m < 3; ++m) expected.push_back("started https://" + lab_->address(m) + ":2380");
  Eventually([&] { return Started(0) == expected; }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(Started(m), expected) << "master " << m;
    EXPECT_EQ(lab_->Etcdctl(m, "endpoint health").status, 0) << "master " << m;
  }
  const std::string new_id = testing::MemberId(*lab_, 1);
  EXPECT_NE(new_id, "");
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(Get(1, "k1"), "before-backup\n");
  EXPECT_EQ(Get(1, "k2"), "after-backup\n");
}

// A copy of the restore archive spoilt in one way, made in the shared storage; returns its path.
std::string Spoilt(const MultiMasterLab& lab, const std::string& archive, const std::string& name,
                   const std::string& spoil) {
  const std::string out = lab.shared_dir() + "/" + name + ".tar";
  RunResult r = lab.Shell(0, "set -e; a='" + archive + "'; out='" + out + "'; w=$(mktemp -d); cd \"$w\"; " + spoil +
                                 "; rm -rf \"$w\"");
  EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
  return out;
}

TEST_F(DisasterRecoveryTest, SpoiltBackupsAreRefusedBeforeAnythingIsTornDown) {
  ASSERT_FALSE(Archives().empty());
  const std::string archive = Archives().front();
  const std::string lacking = Spoilt(*lab_, archive, "lacking-master-1",
                                     "tar -xf \"$a\"; find . -name 'backup-" + lab_->address(1) +
                                         "-*' -delete; tar -cf \"$out\" $(ls -A)");
  const std::string truncated = Spoilt(*lab_, archive, "truncated", "head -c 20000 \"$a\" > \"$out\"");
  const std::string bad_snapshot =
      Spoilt(*lab_, archive, "bad-snapshot",
             "tar -xf \"$a\"; s=$(find . -name etcd-snap.db); printf 'XXXXXXXX' | dd of=\"$s\" bs=1 seek=4096 "
             "conv=notrunc 2>/dev/null; tar -cf \"$out\" $(ls -A)");

  struct Case {
    std::string name, archive, answer;
    int broken;       // masters whose etcd is broken before the restore (from the second on)
    int unreachable;  // a master cut off the network during the restore, or -1
  };
  const Case cases[] = {
      {"an archive lacking the failed master", lacking, "", 1, -1},
      {"a truncated archive", truncated, "", 1, -1},
      {"a snapshot that fails its check", bad_snapshot, "y\n", 2, -1},
      {"an unreachable master", archive, "y\n", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int m = 1; m <= c.broken; ++m) BreakEtcd(m);
    std::vector<std::string> manifests;
    for (int m = 0; m < 3; ++m) manifests.push_back(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"));
    if (c.unreachable >= 0) {
      ASSERT_EQ(lab_->Shell(c.unreachable, "ip link set eth0 down").status, 0);
    }
    RunResult r = lab_->Corvane(0, {"restore", c.archive}, c.answer);
    if (c.unreachable >= 0) {
      ASSERT_EQ(lab_->Shell(c.unreachable, "ip link set eth0 up").status, 0);
      EXPECT_TRUE(Has(r.out, lab_->address(c.unreachable))) << r.out;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[ERROR]")) << r.out;
    EXPECT_FALSE(Has(r.out, "[COMPLETED]")) << r.out;
    // Nothing was torn down: every master keeps its manifest and its certificates.
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), manifests[static_cast<size_t>(m)])
          << "master " << m;
      EXPECT_TRUE(lab_->box(m).Exists("/etc/kubernetes/pki/etcd/ca.crt")) << "master " << m;
    }
  }
}

TEST_F(DisasterRecoveryTest, TwoLostMastersAskBeforeAFullRestoreAndNoChangesNothing) {
  ASSERT_FALSE(Archives().empty());
  BreakEtcd(1);
  BreakEtcd(2);
  const std::string manifest = lab_->box(0).ReadFile("/etc/kubernetes/manifests/etcd.yaml");
  RunResult r = lab_->Corvane(0, {"restore", Archives().front()}, "n\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[WARNING] 2 or more nodes are down, this will perform a FULL CLUSTER RESTORE\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Restore cancelled!\n")) << r.out;
  // Nothing was torn down: the first master still holds the cluster's data (read from its own copy: two
  // of three members are down, so there is no quorum).
  EXPECT_EQ(lab_->box(0).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), manifest);
  EXPECT_EQ(lab_->Etcdctl(0, "get --consistency=s --print-value-only k2").out, "after-backup\n");
}

// Every master's member started again, serving the data of the backup and nothing written after it.
void ExpectTheBackupsCluster(const MultiMasterLab& lab, const std::vector<std::string>& started_by_master0,
                             const std::string& later_key) {
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("master " + std::to_string(m));
    EXPECT_EQ(lab.Etcdctl(m, "endpoint health").status, 0);
    EXPECT_EQ(lab.Etcdctl(m, "get --print-value-only k1").out, "before-backup\n");
    EXPECT_EQ(lab.Etcdctl(m, "get --print-value-only " + later_key).out, "");
  }
  std::vector<std::string> expected;
  for (int m = 0; m < 3; ++m) expected.push_back("started https://" + lab.address(m) + ":2380");
  EXPECT_EQ(started_by_master0, expected);
  EXPECT_EQ(lab.WaitForVip([](std::optional<int> holder) { return holder.has_value(); }), std::optional<int>(0));
}

TEST_F(DisasterRecoveryTest, TwoLostMastersYesRestoresTheWholeClusterFromTheArchive) {
  ASSERT_FALSE(Archives().empty());
  // Left by the previous case: the second and third members cannot start. Break them again in case it
  // ran alone.
  BreakEtcd(1);
  BreakEtcd(2);
  RunResult r = lab_->Corvane(0, {"restore", Archives().front()}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(r.out, "[WARNING] 2 or more nodes are down, this will perform a FULL CLUSTER RESTORE\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;
  std::vector<std::string> expected;
  for (int m = 0; m < 3; ++m) expected.push_back("started https://" + lab_->address(m) + ":2380");
  Eventually([&] { return Started(0) == expected; }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  ExpectTheBackupsCluster(*lab_, Started(0), "k2");
}

TEST_F(DisasterRecoveryTest, ForcedRestoreRollsAHealthyClusterBackToTheArchive) {
  ASSERT_FALSE(Archives().empty());
  ASSERT_EQ(lab_->Etcdctl(0, "put k3 after-restore").status, 0);
  RunResult r = lab_->Corvane(0, {"restore", Archives().front(), "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;
  std::vector<std::string> expected;
  for (int m = 0; m < 3; ++m) expected.push_back("started https://" + lab_->address(m) + ":2380");
  Eventually([&] { return Started(0) == expected; }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  ExpectTheBackupsCluster(*lab_, Started(0), "k3");
}

// A single master: its backup restored in place goes straight to the full restore, without a question.
TEST(SingleMasterRecoveryTest, BackupAndRestoreRoundTrip) {
  MultiMasterLab lab(LabOptions{.masters = 1, .workers = 0, .shared_dir = true});
  ASSERT_TRUE(lab.ok()) << lab.why();
  RunResult up = lab.Up();
  ASSERT_EQ(up.status, 0) << up.out << up.err << lab.Diagnostics();
  ASSERT_EQ(lab.Etcdctl(0, "put k1 before-backup").status, 0);
  const std::string backups = lab.shared_dir() + "/backups";
  ASSERT_EQ(lab.Shell(0, "mkdir -m 0700 " + backups).status, 0);
  RunResult backup = lab.Corvane(0, {"backup", backups});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  RunResult found = lab.Shell(0, "ls " + backups + "/fulldir-*.tar");
  ASSERT_EQ(found.status, 0) << found.out << found.err;
  const std::string archive = found.out.substr(0, found.out.find('\n'));
  ASSERT_EQ(lab.Etcdctl(0, "put k2 after-backup").status, 0);

  RunResult r = lab.Corvane(0, {"restore", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab.Diagnostics();
  EXPECT_FALSE(Has(r.out, "pressing [y]")) << r.out;
  EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;
  RunResult health;
  Eventually([&] { return (health = lab.Etcdctl(0, "endpoint health")).status == 0; }, std::chrono::seconds(30),
             std::chrono::milliseconds(500));
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_EQ(lab.Etcdctl(0, "get --print-value-only k1").out, "before-backup\n");
  EXPECT_EQ(lab.Etcdctl(0, "get --print-value-only k2").out, "");
  std::vector<std::string> members;
  for (const LabMember& m : lab.Members(0)) members.push_back(m.peer_url);
  EXPECT_EQ(members, std::vector<std::string>{"https://" + lab.address(0) + ":2380"});
}

}  // namespace
}  // namespace corvane
