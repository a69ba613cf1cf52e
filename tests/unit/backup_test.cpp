// The backup flow against the recording process and SSH seams and a fake etcd member, in a child whose
// /tmp and /var are scratch file systems; the real etcd-backup.sh builds the restore archive.
#include "recovery/backup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/test_pki.hpp"
#include "recovery/backup_manifest.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
constexpr const char* kMe = "198.18.0.2";
constexpr const char* kPeer = "198.18.0.3";
constexpr const char* kThird = "198.18.0.4";
constexpr const char* kSupport = "/usr/local/share/kubeadm/corvane/";

class SnapshotMember final : public etcd::EtcdClient {
 public:
  explicit SnapshotMember(std::string snapshot) : snapshot_(std::move(snapshot)) {}
  Result<std::vector<etcd::EtcdMember>> MemberList() override {
    return std::vector<etcd::EtcdMember>{{1, "etcd0", {"https://198.18.0.2:2380"}, {}}};
  }
  Status MemberAdd(const std::vector<std::string>&) override { return Ok(); }
  Status MemberRemove(std::uint64_t) override { return Ok(); }
  Result<etcd::StatusHeader> EndpointStatus(const std::string&) override { return etcd::StatusHeader{0x5, 1, 12, 2}; }
  // The member holds 3 keys at revision 12, and nothing is written while the backup runs.
  Result<etcd::KeyCount> CountKeys(std::int64_t) override { return etcd::KeyCount{3, 12}; }
  // The file as the member sent it, sound or not, with its size and SHA-256 as a save hands them over.
  Result<etcd::SnapshotFile> Snapshot(const std::string& path) override {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << snapshot_;
    TRY_ASSIGN(ManifestEntry written, HashFile(path, path));
    return etcd::SnapshotFile{.size = written.size, .sha256 = written.sha256};
  }

 private:
  std::string snapshot_;
};

// The cluster's CA and a certificate it signed, shared by every master's backup.
const testing::CertKey& ClusterCA() {
  static const testing::CertKey ca = testing::MakeCA("kubernetes");
  return ca;
}
const testing::CertKey& ApiserverCert() {
  static const testing::CertKey cert = testing::IssueCert(ClusterCA(), {.common_name = "kube-apiserver", .server = true});
  return cert;
}

// A node archive as backup.sh writes it into the backup directory: the run directory's files with the
// member name, and /etc/kubernetes with its certificates and the etcd manifest.
void NodeArchive(const std::string& dir, const std::string& node) {
  const std::string work = "/tmp/node-" + node;
  fs::create_directories(work + "/kubeadm");
  fs::create_directories(work + "/kubernetes/pki");
  fs::create_directories(work + "/kubernetes/manifests");
  std::ofstream(work + "/kubeadm/etcdname") << "etcd-" << node << "\n";
  std::ofstream(work + "/kubeadm/ha.yaml") << "clusters: []\n";
  std::ofstream(work + "/kubernetes/pki/ca.crt") << ClusterCA().cert_pem;
  std::ofstream(work + "/kubernetes/pki/apiserver.crt") << ApiserverCert().cert_pem;
  std::ofstream(work + "/kubernetes/manifests/etcd.yaml")
      << "    - --name=etcd-" << node << "\n    image: registry.local/k8s/etcd:3.2.24\n";
  testing::RealTar({"-C", work + "/kubeadm", "-cf", work + "/kubeadm-" + node + ".tar", "etcdname", "ha.yaml"});
  testing::RealTar({"-C", work + "/kubernetes", "-cf", work + "/kubernetes-" + node + ".tar", "pki", "manifests"});
  testing::RealTar({"-C", work, "-cf", dir + "/backup-" + node + "-1.tar", "kubeadm-" + node + ".tar",
                    "kubernetes-" + node + ".tar"});
}

struct Scenario {
  std::vector<std::string> nodes = {kMe, kPeer, kThird};
  std::vector<std::string> shared = {kMe, kPeer, kThird};  // masters whose archive reaches the location
  std::string location = "/tmp/backups";
  std::string failRemote;  // node whose backup.sh fails
  int runs = 1;            // backups within the same second
  std::string snapshot = testing::ValidSnapshot();  // what the member's snapshot holds
  // What the trial restore of the snapshot finds (the member's own revision and key count: 12, 3).
  Result<etcd::TrialOutcome> trial = etcd::TrialOutcome{.revision = 12, .keys = 3};
  BackupOptions options;
  // Verified archives of earlier backups already in the location (names, each with its record).
  std::vector<std::string> earlier;
};

// Runs the backup(s) in a scratch child and returns a report, one item per line.
std::string Backup(const Scenario& s) {
  // Read before the scratch /tmp hides it (the source tree may itself live under /tmp).
  const std::string etcd_backup = testing::Slurp(CORVANE_SOURCE_DIR "/share/corvane/etcd-backup.sh");
  auto got = testing::RunIsolated({"/var"}, [&]() -> std::string {
    std::ofstream("/tmp/etcd-backup.sh") << etcd_backup;
    const std::string runDir = "/tmp/run/";
    fs::create_directories(runDir);
    for (const std::string& name : s.earlier) {
      const std::string path = s.location + "/" + name;
      fs::create_directories(s.location);
      if (!testing::MakeRestoreArchive("/tmp/work-" + name, path, {.masters = {kMe, kPeer, kThird}})) return "tar failed";
      std::ofstream(path + ".verified") << "size " << fs::file_size(path) << "\nchecks [manifest]\n";
    }
    std::ofstream(runDir + "etcd-clusters") << "etcd0=https://198.18.0.2:2380";
    config::ClusterConfig c;
    c.Nodes = s.nodes;
    c.MyIp = kMe;
    std::string report;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    utils::ScopedClock clock([](std::chrono::milliseconds) {},
                             [] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000); });
    testing::FakeSpawn fake;
    // The node archives are named after the address the script is given, as backup.sh names them.
    fake.On("/bin/sh " + std::string(kSupport) + "backup.sh", [&](const std::string& line) {
      const std::string words = line.substr(line.find("backup.sh ") + 10);
      NodeArchive(words.substr(0, words.rfind(' ')), words.substr(words.rfind(' ') + 1));
      return testing::FakeAnswer{.out = "done"};
    });
    fake.On("/bin/sh " + std::string(kSupport) + "etcd-backup.sh", [&](const std::string& line) {
      const int status =
          testing::RunQuiet({"/bin/sh", "/tmp/etcd-backup.sh", line.substr(line.find("etcd-backup.sh ") + 15)});
      return testing::FakeAnswer{.out = "archive", .exit_status = status};
    });
    std::vector<std::string> remote;
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
          remote.push_back(std::string(address) + "|" + std::string(command));
          const std::string node(address.substr(0, address.find(':')));
          exec::RemoteOutput out{.Stdout = "o", .Stderr = "e"};
          if (node == s.failRemote) {
            out.error = Error("Process exited with status 1");
          } else if (std::find(s.shared.begin(), s.shared.end(), node) != s.shared.end()) {
            const std::string words(command.substr(command.find("backup.sh ") + 10));
            std::string dir = words.substr(0, words.rfind(' '));
            if (dir.starts_with("'")) dir = dir.substr(1, dir.size() - 2);
            NodeArchive(dir, words.substr(words.rfind(' ') + 1));
          }
          return out;
        },
        .copy = nullptr});
    DrHooks hooks;
    hooks.newEtcdAPI = [&]() -> Result<etcd::EtcdAPI> {
      etcd::EtcdAPI api;
      api.dial = [&](const etcd::ClientConfig&) -> Result<std::unique_ptr<etcd::EtcdClient>> {
        return std::unique_ptr<etcd::EtcdClient>(std::make_unique<SnapshotMember>(s.snapshot));
      };
      return api;
    };
    hooks.checkSanity = [](const config::ClusterConfig&) { return Ok(); };
    std::vector<std::string> trials;
    hooks.trialRestore = [&](const etcd::TrialRequest& req) -> Result<etcd::TrialOutcome> {
      trials.push_back(req.image.imageRepo + req.image.image + req.image.imageVersion + " " +
                       testing::Slurp(req.snapshot).substr(0, 4));
      return s.trial;
    };
    for (int i = 0; i < s.runs; ++i) {
      Status st = handleBackup(s.location, kSupport, runDir, c, exec::SshConfig{}, hooks, s.options);
      report += "result: " + (st ? std::string("ok") : st.error().text()) + "\n";
    }
    report += "out: " + console.out() + "\n";
    for (const std::string& cmd : fake.commands_ran()) report += "local: " + cmd + "\n";
    for (const std::string& cmd : remote) report += "remote: " + cmd + "\n";
    for (const std::string& t : trials) report += "trial: " + t + "\n";
    // What the named archive's manifest says (when there is one under that name).
    if (auto digest = DigestArchive(s.location + "/fulldir-1700000000.tar"); digest && digest->manifest) {
      auto m = ParseManifest(*digest->manifest);
      if (m) {
        report += fmt::format("manifest: masters {} release {} etcd {} {} {} {} {} {}\n", utils::FormatList(m->masters),
                              m->release, m->etcd.master, m->etcd.revision, m->etcd.keys, m->etcd.revision_end,
                              m->etcd.cluster_id, m->etcd.members.size());
        for (const ManifestEntry& e : m->entries) report += fmt::format("entry: {} {} {}\n", e.name, e.size, e.sha256);
        if (Status st = MatchManifest("archive", *m, *digest); !st) report += "mismatch: " + st.error().text() + "\n";
      }
    }
    std::vector<std::string> entries;
    {
      struct stat st{};
      ::stat(s.location.c_str(), &st);
      entries.push_back(fmt::format("{:o} {}", st.st_mode & 0777, s.location));
    }
    for (const auto& e : fs::recursive_directory_iterator(s.location)) {
      struct stat st{};
      ::stat(e.path().c_str(), &st);
      entries.push_back(fmt::format("{:o} {}", st.st_mode & 0777, e.path().string()));
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) report += "mode: " + e + "\n";
    return report;
  });
  return got.value_or("child failed");
}

TEST(BackupTest, EveryMasterInNodeOrderThenSnapshotAndArchive) {
  std::string r = Backup({.nodes = {kPeer, kMe, kThird}, .location = "/tmp/my backups"});
  const std::string dir = "/tmp/my backups/fulldir-1700000000";
  const std::string want =
      "result: ok\n"
      "out: Backup  /tmp/my backups\n[INFO] file etcd-clusters exist\n"
      "Performing backup on 198.18.0.3\nPerforming backup on 198.18.0.2\nPerforming backup on 198.18.0.4\n"
      "[INFO] Saving etcd snapshot to /var/lib/etcd/etcd-snap.db\n[INFO] Saved etcd snapshot to "
      "/var/lib/etcd/etcd-snap.db\n[archive]\n"
      "[INFO] backup verified: [manifest archive masters certificates trial restore]\n\n"
      "local: /bin/sh " + std::string(kSupport) + "backup.sh " + dir + " 198.18.0.2\n"
      "local: /bin/sh " + std::string(kSupport) + "etcd-backup.sh " + dir + "\n"
      "remote: 198.18.0.3:22|" + std::string(kSupport) + "backup.sh '" + dir + "' 198.18.0.3\n"
      "remote: 198.18.0.4:22|" + std::string(kSupport) + "backup.sh '" + dir + "' 198.18.0.4\n";
  EXPECT_TRUE(r.starts_with(want)) << r;
  // Private: the folders 0700, everything the scripts wrote 0600.
  EXPECT_NE(r.find("mode: 700 " + dir + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("mode: 600 " + dir + ".tar\n"), std::string::npos) << r;
  EXPECT_NE(r.find("mode: 700 /tmp/my backups\n"), std::string::npos) << r;
}

// A backup whose archive lacks a master, or holds a damaged snapshot, fails by name. The archive gets
// its name only once it has passed the check: a failed backup leaves nothing under that name that a
// restore could take for a whole backup.
TEST(BackupTest, AnArchiveThatFailsTheCheckFailsTheBackupAndIsNotLeftUnderTheFinalName) {
  const std::string archive = "/tmp/backups/fulldir-1700000000.tar";
  struct Case {
    std::string what;
    Scenario s;
    std::string error;
  } cases[] = {
      {"masters missing", {.shared = {kMe}},
       "backup " + archive + ".part has no archive of masters [198.18.0.3 198.18.0.4]"},
      {"snapshot cut short", {.snapshot = testing::ValidSnapshot().substr(0, 700)},
       "etcd snapshot " + archive + ".part:etcd/etcd-snap.db of 700 bytes is incomplete (no checksum at its end)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = Backup(c.s);
    EXPECT_TRUE(r.starts_with("result: " + c.error + "\n")) << r;
    EXPECT_EQ(r.find(" " + archive + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("mode: 600 " + archive + ".part\n"), std::string::npos) << r;
  }
}

// The manifest packed last into the archive lists every entry with its size and SHA-256 (which the
// archive then matches) and the member's revision, key count, cluster and members at snapshot time.
TEST(BackupTest, TheManifestRecordsEveryEntryAndTheMembersState) {
  std::string r = Backup({});
  EXPECT_TRUE(r.starts_with("result: ok\n")) << r;
  EXPECT_NE(r.find("manifest: masters [198.18.0.2 198.18.0.3 198.18.0.4] release  etcd 198.18.0.2 12 3 12 5 1\n"),
            std::string::npos)
      << r;
  for (const char* name : {"backup-198.18.0.2-1.tar", "backup-198.18.0.3-1.tar", "backup-198.18.0.4-1.tar"}) {
    EXPECT_NE(r.find(std::string("entry: ") + name + " "), std::string::npos) << r;
  }
  const std::string snap = testing::ValidSnapshot();
  EXPECT_NE(r.find(fmt::format("entry: etcd/etcd-snap.db {} ", snap.size())), std::string::npos) << r;
  EXPECT_EQ(r.find("mismatch: "), std::string::npos) << r;
  // The trial restore ran on the snapshot, in the image the archived etcd manifest names.
  EXPECT_NE(r.find("trial: registry.local/k8s/etcd:3.2.24 " + snap.substr(0, 4) + "\n"), std::string::npos) << r;
}

// The verification is the backup's last step: a snapshot whose trial restore does not give what the
// member said, or that does not restore at all, fails the backup and leaves no archive under its final
// name. --no-verify leaves out the trial alone.
TEST(BackupTest, TheVerificationDecidesWhetherTheArchiveGetsItsName) {
  const std::string archive = "/tmp/backups/fulldir-1700000000.tar";
  struct Case {
    std::string what;
    Scenario s;
    std::string result;
    bool trial_ran;
  } cases[] = {
      {"another revision", {.trial = etcd::TrialOutcome{.revision = 13, .keys = 3}},
       "master 198.18.0.2: etcd/etcd-snap.db: restores to revision 13 with 3 keys, the manifest says revision 12 "
       "with 3 keys",
       true},
      {"another key count", {.trial = etcd::TrialOutcome{.revision = 12, .keys = 2}},
       "master 198.18.0.2: etcd/etcd-snap.db: restores to revision 12 with 2 keys, the manifest says revision 12 "
       "with 3 keys",
       true},
      {"does not restore", {.trial = Fail("trial restore: etcdctl snapshot restore failed")},
       "master 198.18.0.2: etcd/etcd-snap.db: trial restore: etcdctl snapshot restore failed", true},
      {"--no-verify", {.trial = Fail("not to be run"), .options = {.trial = false}}, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = Backup(c.s);
    EXPECT_TRUE(r.starts_with("result: " + c.result + "\n")) << r;
    EXPECT_EQ(r.find("\ntrial: ") != std::string::npos, c.trial_ran) << r;
    if (c.result == "ok") {
      EXPECT_NE(r.find("[INFO] backup verified: [manifest archive masters certificates]\n"), std::string::npos) << r;
      EXPECT_NE(r.find("mode: 600 " + archive + "\n"), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.find(" " + archive + "\n"), std::string::npos) << r;
      EXPECT_NE(r.find("mode: 600 " + archive + ".part\n"), std::string::npos) << r;
    }
  }
}

TEST(BackupTest, TwoBackupsInOneSecondGetTwoFolders) {
  std::string r = Backup({.runs = 2});
  EXPECT_TRUE(r.starts_with("result: ok\nresult: ok\n")) << r;
  EXPECT_NE(r.find("mode: 700 /tmp/backups/fulldir-1700000000\n"), std::string::npos) << r;
  EXPECT_NE(r.find("mode: 700 /tmp/backups/fulldir-1700000000-1\n"), std::string::npos) << r;
  EXPECT_NE(r.find("remote: 198.18.0.3:22|" + std::string(kSupport) + "backup.sh /tmp/backups/fulldir-1700000000-1 198.18.0.3\n"),
            std::string::npos)
      << r;
}

TEST(BackupTest, AFailingRemoteMasterStopsTheBackupThere) {
  std::string r = Backup({.failRemote = kPeer});
  EXPECT_TRUE(r.starts_with("result: Process exited with status 1\n")) << r;
  EXPECT_NE(r.find("Performing backup on 198.18.0.3\no e\nBackup operation failed at node 198.18.0.3\n\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("198.18.0.4"), std::string::npos) << r;
  EXPECT_EQ(r.find("etcd-backup.sh"), std::string::npos) << r;
}

// --keep=N: a verified backup leaves the newest N verified archives (itself one of them) and records
// that it was verified; a backup that failed, or was made with --no-verify, removes nothing and is not
// recorded as verified.
TEST(BackupTest, OnlyAVerifiedBackupRemovesOlderArchivesBeyondTheNumberKept) {
  const std::string archive = "/tmp/backups/fulldir-1700000000.tar";
  const std::vector<std::string> earlier = {"fulldir-1699990000.tar", "fulldir-1699995000.tar"};
  struct Case {
    std::string what;
    Scenario s;
    std::string result;
    std::vector<std::string> removed;
    bool recorded;
  } cases[] = {
      {"verified, keep 2", {.options = {.keep = 2}, .earlier = earlier}, "ok", {"fulldir-1699990000.tar"}, true},
      {"verified, keep 0 keeps the new one alone", {.options = {.keep = 0}, .earlier = earlier}, "ok", earlier, true},
      {"verified, no keep", {.earlier = earlier}, "ok", {}, true},
      {"verification failed", {.trial = etcd::TrialOutcome{.revision = 13, .keys = 3}, .options = {.keep = 1},
                               .earlier = earlier},
       "master 198.18.0.2: etcd/etcd-snap.db: restores to revision 13 with 3 keys, the manifest says revision 12 "
       "with 3 keys",
       {}, false},
      {"archive check failed", {.shared = {kMe}, .options = {.keep = 1}, .earlier = earlier},
       "backup " + archive + ".part has no archive of masters [198.18.0.3 198.18.0.4]", {}, false},
      {"--no-verify", {.options = {.trial = false, .keep = 1}, .earlier = earlier}, "ok", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = Backup(c.s);
    EXPECT_TRUE(r.starts_with("result: " + c.result + "\n")) << r;
    for (const std::string& name : earlier) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(r.find(" /tmp/backups/" + name + "\n") == std::string::npos, gone) << name << "\n" << r;
      EXPECT_EQ(r.find(" /tmp/backups/" + name + ".verified\n") == std::string::npos, gone) << name << "\n" << r;
      EXPECT_EQ(r.find("[INFO] removed old backup /tmp/backups/" + name + " (keeping ") == std::string::npos, !gone)
          << r;
    }
    EXPECT_EQ(r.find("mode: 600 " + archive + ".verified\n") != std::string::npos, c.recorded) << r;
    if (c.what == "--no-verify") {
      EXPECT_NE(r.find("[WARNING] --keep=1: a backup made with --no-verify removes no older backup\n"),
                std::string::npos)
          << r;
    }
  }
}

}  // namespace
}  // namespace corvane::recovery
