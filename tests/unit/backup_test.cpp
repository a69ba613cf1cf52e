// The backup flow against the recording process and SSH seams and a fake etcd member, in a child whose
// /tmp and /var are scratch file systems; the real etcd-backup.sh builds the restore archive.
#include "recovery/backup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/spawn.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/file_checks.hpp"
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
  Result<etcd::StatusHeader> EndpointStatus(const std::string&) override { return etcd::StatusHeader{}; }
  Status Snapshot(const std::string& path) override {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << snapshot_;
    return Ok();
  }

 private:
  std::string snapshot_;
};

// A node archive as backup.sh writes it into the backup directory.
void NodeArchive(const std::string& dir, const std::string& node) {
  const std::string work = "/tmp/node-" + node;
  fs::create_directories(work);
  std::ofstream(work + "/kubeadm-" + node + ".tar") << "k";
  std::ofstream(work + "/kubernetes-" + node + ".tar") << "k";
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
};

// Runs the backup(s) in a scratch child and returns a report, one item per line.
std::string Backup(const Scenario& s) {
  // Read before the scratch /tmp hides it (the source tree may itself live under /tmp).
  const std::string etcd_backup = testing::Slurp(CORVANE_SOURCE_DIR "/share/corvane/etcd-backup.sh");
  auto got = testing::RunIsolated({"/var"}, [&]() -> std::string {
    std::ofstream("/tmp/etcd-backup.sh") << etcd_backup;
    const std::string runDir = "/tmp/run/";
    fs::create_directories(runDir);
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
    fake.On("/bin/sh " + std::string(kSupport) + "backup.sh", [&](const std::string& line) {
      NodeArchive(line.substr(line.find("backup.sh ") + 10), kMe);
      return testing::FakeAnswer{.out = "done"};
    });
    fake.On("/bin/sh " + std::string(kSupport) + "etcd-backup.sh", [&](const std::string& line) {
      exec::SpawnOutcome o = exec::SpawnProcess(
          {"/bin/sh", {"/tmp/etcd-backup.sh", line.substr(line.find("etcd-backup.sh ") + 15)}},
          nullptr, nullptr);
      return testing::FakeAnswer{.out = "archive", .exit_status = o.exit_status};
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
            std::string dir(command.substr(command.find("backup.sh ") + 10));
            if (dir.starts_with("'")) dir = dir.substr(1, dir.size() - 2);
            NodeArchive(dir, node);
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
    for (int i = 0; i < s.runs; ++i) {
      Status st = handleBackup(s.location, kSupport, runDir, c, exec::SshConfig{}, hooks);
      report += "result: " + (st ? std::string("ok") : st.error().text()) + "\n";
    }
    report += "out: " + console.out() + "\n";
    for (const std::string& cmd : fake.commands_ran()) report += "local: " + cmd + "\n";
    for (const std::string& cmd : remote) report += "remote: " + cmd + "\n";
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
      "/var/lib/etcd/etcd-snap.db\n[archive]\n\n"
      "local: /bin/sh " + std::string(kSupport) + "backup.sh " + dir + "\n"
      "local: /bin/sh " + std::string(kSupport) + "etcd-backup.sh " + dir + "\n"
      "remote: 198.18.0.3:22|" + std::string(kSupport) + "backup.sh '" + dir + "'\n"
      "remote: 198.18.0.4:22|" + std::string(kSupport) + "backup.sh '" + dir + "'\n";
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

TEST(BackupTest, TwoBackupsInOneSecondGetTwoFolders) {
  std::string r = Backup({.runs = 2});
  EXPECT_TRUE(r.starts_with("result: ok\nresult: ok\n")) << r;
  EXPECT_NE(r.find("mode: 700 /tmp/backups/fulldir-1700000000\n"), std::string::npos) << r;
  EXPECT_NE(r.find("mode: 700 /tmp/backups/fulldir-1700000000-1\n"), std::string::npos) << r;
  EXPECT_NE(r.find("remote: 198.18.0.3:22|" + std::string(kSupport) + "backup.sh /tmp/backups/fulldir-1700000000-1\n"),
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

}  // namespace
}  // namespace corvane::recovery
