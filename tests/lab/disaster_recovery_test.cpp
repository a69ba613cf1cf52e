// Backup and restore of a three-master cluster on the lab (tests/harness/lab/), with real etcd members:
// a backup into storage every master shares, a backup that misses a master's archive, the loss of one
// master's etcd data rebuilt by `restore` from its archive while the others keep the cluster, spoilt
// backups refused before anything is torn down, the scheduled backup with its retention, and the
// question before a full restore. The cases run in order on one lab.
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

// What a check on master 0 could leave behind: containers of its engine, listening sockets, and the
// scratch directories of a verification or a restore's check.
std::string Leftovers(const MultiMasterLab& lab) {
  RunResult r = lab.Shell(0, "set -e; c=$(docker -H unix:///run/docker.sock ps -aq); echo \"$c\" | sort; "
                             "ss -ltnH | awk '{print $4}' | sort; "
                             "ls -A /tmp/.kubeadm 2>/dev/null | grep -E '^(verify|masters)-' || true");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// A copy of the backup in the shared storage, unpacked in a scratch directory on master 0 and changed
// there by `change` (shell: $A0..$A2 are the masters' addresses, $N0..$N2 their node archives' names;
// `unpack ARCHIVE DIR` and `pack DIR ARCHIVE`, which packs again the archive's own entries from DIR),
// with its manifest written again over what it then holds when `remanifest` (a backup made that way,
// whose entries match), and packed again in the same order. Returns its path.
std::string ChangedCopy(const MultiMasterLab& lab, const std::string& archive, const std::string& name,
                        const std::string& change, bool remanifest) {
  const std::string out = lab.shared_dir() + "/" + name + ".tar";
  std::string script = "set -e; a='" + archive + "'; out='" + out + "'; ";
  for (int m = 0; m < 3; ++m) {
    const std::string i = std::to_string(m);
    script += "A" + i + "='" + lab.address(m) + "'; N" + i + "=$(tar -tf \"$a\" | grep \"^backup-$A" + i + "-\"); ";
  }
  script += "unpack() { mkdir -p \"$2\"; tar -C \"$2\" -xf \"$1\"; }; "
            "pack() { (cd \"$1\" && tar --no-recursion -cf \"$2.new\" $(tar -tf \"$2\")) && mv \"$2.new\" \"$2\"; }; "
            "w=$(mktemp -d); cd \"$w\"; tar -xf \"$a\"; " +
            change + "\n";
  if (remanifest) {
    script +=
        "python3 - <<'PY'\n"
        "import hashlib, json\n"
        "m = json.load(open('manifest.json'))\n"
        "for e in m['entries']:\n"
        "    d = open(e['name'], 'rb').read()\n"
        "    e['size'] = len(d)\n"
        "    e['sha256'] = hashlib.sha256(d).hexdigest()\n"
        "json.dump(m, open('manifest.json', 'w'), indent=2)\n"
        "PY\n";
  }
  script += "tar -cf \"$out\" $(tar -tf \"$a\" | grep -v '/.'); cd /; rm -rf \"$w\"";
  RunResult r = lab.Shell(0, script);
  EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
  return out;
}

// The backup verified itself (its snapshot restored for real in the cluster's etcd image) before it
// took its name; `verify` says the same of it and leaves nothing behind. Copies spoilt in each way a
// backup goes bad are refused by `verify` (exit status 1) naming the master and the file, and by the
// restore before anything is torn down; none of them leaves anything either.
TEST_F(DisasterRecoveryTest, TheBackupVerifiesAndSpoiltCopiesAreRefusedNamingMasterAndFile) {
  ASSERT_FALSE(Archives().empty());
  const std::string archive = Archives().front();
  const std::string before = Leftovers(*lab_);
  RunResult ok = lab_->Corvane(0, {"verify", archive});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(Has(ok.out, "[INFO] trial restore ok\n")) << ok.out;
  EXPECT_EQ(Leftovers(*lab_), before);

  const std::string a0 = lab_->address(0), a1 = lab_->address(1), a2 = lab_->address(2);
  RunResult names = lab_->Shell(0, "tar -tf '" + archive + "' | grep '^backup-'");
  ASSERT_EQ(names.status, 0) << names.err;
  auto nodeArchive = [&](const std::string& m) {
    for (const std::string& n : utils::Split(names.out, "\n")) {
      if (n.starts_with("backup-" + m + "-")) return n;
    }
    return std::string("none");
  };
  struct Case {
    std::string name, change;
    bool remanifest;
    std::string why;          // in the output of verify
    std::string restore_why;  // in the output of the restore, when not `why` (the archive's own check
                              // of the snapshot comes before its manifest's)
  } cases[] = {
      {"node-archive-byte",  // in the node archive's zero padding, so that it still unpacks
       "printf X | dd of=$N1 bs=1 seek=$(( $(stat -c %s $N1) - 10 )) conv=notrunc 2>/dev/null", false,
       "master " + a1 + ", file " + nodeArchive(a1) + ": SHA-256 differs", ""},
      {"snapshot-byte", "printf X | dd of=etcd/etcd-snap.db bs=1 seek=4096 conv=notrunc 2>/dev/null", false,
       "master " + a0 + ", file etcd/etcd-snap.db: SHA-256 differs", "etcd/etcd-snap.db"},
      {"manifest-mismatch",
       "python3 -c \"import json; m = json.load(open('manifest.json')); "
       "e = [e for e in m['entries'] if e['name'].startswith('backup-" + a2 + "-')][0]; e['size'] += 512; "
       "json.dump(m, open('manifest.json', 'w'))\"",
       false, "master " + a2 + ", file " + nodeArchive(a2) + ": ", ""},
      {"truncated-inner",
       "unpack $N1 n; truncate -s 3000 n/kubernetes-$A1.tar; pack n \"$w/$N1\"; rm -rf n", true,
       "master " + a1 + ": kubernetes-" + a1 + ".tar: untar failed: ", ""},
      {"foreign-ca",
       "unpack $N1 n; unpack n/kubernetes-$A1.tar k; "
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=kubernetes -days 30 "
       "-keyout k/pki/ca.key -out k/pki/ca.crt 2>/dev/null; "
       "pack k \"$w/n/kubernetes-$A1.tar\"; pack n \"$w/$N1\"; rm -rf n k",
       true, "master " + a1 + ": kubernetes-" + a1 + ".tar: pki/ca.crt is not the CA of master " + a0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = ChangedCopy(*lab_, archive, c.name, c.change, c.remanifest);
    RunResult bad = lab_->Corvane(0, {"verify", copy});
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_TRUE(Has(bad.out, c.why)) << bad.out;

    std::vector<std::string> manifests;
    for (int m = 0; m < 3; ++m) manifests.push_back(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"));
    RunResult r = lab_->Corvane(0, {"restore", copy, "--force"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[ERROR]")) << r.out;
    EXPECT_TRUE(Has(r.out, c.restore_why.empty() ? c.why : c.restore_why)) << r.out;
    EXPECT_FALSE(Has(r.out, "Cleaning up node")) << r.out;
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(lab_->box(m).ReadFile("/etc/kubernetes/manifests/etcd.yaml"), manifests[static_cast<size_t>(m)])
          << "master " << m;
      EXPECT_TRUE(lab_->box(m).Exists("/etc/kubernetes/pki/etcd/ca.crt")) << "master " << m;
    }
    EXPECT_EQ(Leftovers(*lab_), before);
    fs::remove(copy);
  }
}

// The scheduled backup, run three times as its service runs it (the installed unit's command line with
// the settings file's values, KEEP=2): every run adds an archive that verified, and only the two newest
// stay, each removal said; the folders the removed archives were packed from, which hold every
// master's keys, go with them.
TEST_F(DisasterRecoveryTest, TheScheduledBackupKeepsTheNewestVerifiedArchivesAndNothingOfTheOthers) {
  // The administrator's storage (a backup never makes its location: a storage that is not mounted
  // must not become a folder of the local disk).
  const std::string location = lab_->shared_dir() + "/scheduled";
  fs::create_directory(location);
  fs::permissions(location, fs::perms::owner_all);
  lab_->box(0).WriteFile("/etc/sysconfig/corvane-backup", "LOCATION=" + location + "\nSCHEDULE=daily\nKEEP=2\n");
  const std::string service =
      "set -e; set -a; KEEP=7; . /etc/sysconfig/corvane-backup; set +a; "
      "cmd=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/corvane-backup.service); eval \"$cmd\"";
  std::vector<std::string> made;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = lab_->Shell(0, service, 600);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[INFO] backup verified: ")) << r.out;
    RunResult listed = lab_->Shell(0, "cd '" + location + "' && ls -A | LC_ALL=C sort");
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> archives;
    for (const std::string& name : utils::Split(utils::TrimSpace(listed.out), "\n")) {
      if (name.ends_with(".tar")) archives.push_back(name);
    }
    ASSERT_FALSE(archives.empty());
    if (made.empty() || made.back() != archives.back()) made.push_back(archives.back());
    // The newest two of those made, each with its record and its folder, and nothing else.
    std::vector<std::string> want;
    for (std::size_t i = made.size() > 2 ? made.size() - 2 : 0; i < made.size(); ++i) {
      const std::string name = made[i];
      want.push_back(name.substr(0, name.size() - 4));
      want.push_back(name);
      want.push_back(name + ".verified");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(utils::TrimSpace(listed.out), utils::Join(want, "\n"));
    if (run == 3) {
      EXPECT_TRUE(Has(r.out, "[INFO] removed old backup " + location + "/" + made.front() + " (keeping 2)\n")) << r.out;
    } else {
      EXPECT_FALSE(Has(r.out, "removed old backup")) << r.out;
    }
  }
  EXPECT_EQ(made.size(), 3u);
  lab_->Shell(0, "rm -rf '" + location + "'");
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
  const std::vector<std::string> expected = testing::AllStarted(*lab_, 3);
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
  const std::vector<std::string> expected = testing::AllStarted(lab, 3);
  EXPECT_EQ(started_by_master0, expected);
  // Every keepalived starts again, in no set order: another master may take the address first, and the
  // first master, of the highest priority, takes it back.
  EXPECT_EQ(lab.WaitForVip([](std::optional<int> holder) { return holder == std::optional<int>(0); }),
            std::optional<int>(0));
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
  const std::vector<std::string> expected = testing::AllStarted(*lab_, 3);
  Eventually([&] { return Started(0) == expected; }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  ExpectTheBackupsCluster(*lab_, Started(0), "k2");
}

TEST_F(DisasterRecoveryTest, ForcedRestoreRollsAHealthyClusterBackToTheArchive) {
  ASSERT_FALSE(Archives().empty());
  ASSERT_EQ(lab_->Etcdctl(0, "put k3 after-restore").status, 0);
  RunResult r = lab_->Corvane(0, {"restore", Archives().front(), "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(r.out, "[COMPLETED] Restore completed")) << r.out;
  const std::vector<std::string> expected = testing::AllStarted(*lab_, 3);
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
