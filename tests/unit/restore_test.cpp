// The restore decision: single master, --force, the health check's 0/1/2+ unhealthy masters and the
// operator's answer, against the recording process and SSH seams and a backup built with the real tar.
#include "recovery/restore.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/fake_master_probes.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/file_checks.hpp"
#include "recovery/one_node_restore.hpp"
#include "tar/untar.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
// This machine's address, set as MyIp in every run; kPeer and kThird are the other two masters,
// and the three together are the masters SetUp's archive holds and the default Scenario lists.
constexpr const char* kMe = "198.18.0.2";
constexpr const char* kPeer = "198.18.0.3";
constexpr const char* kThird = "198.18.0.4";
constexpr const char* kSupport = "/usr/local/share/kubeadm/corvane/";
// Every successful restore's output must end with exactly this text, so its wording, including the
// trailing newline, has to match byte for byte.
constexpr const char* kCompleted = "[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!\n";

// A member that answers every status query.
class HealthyMember final : public etcd::EtcdClient {
 public:
  // Each query succeeds with empty or fixed values, so when this machine is healthy the driver's
  // local etcd calls never fail and only the probes and hooks decide the path taken.
  Result<std::vector<etcd::EtcdMember>> MemberList() override { return std::vector<etcd::EtcdMember>{}; }
  Status MemberAdd(const std::vector<std::string>&) override { return Ok(); }
  Status MemberRemove(std::uint64_t) override { return Ok(); }
  Result<etcd::StatusHeader> EndpointStatus(const std::string&) override { return etcd::StatusHeader{1, 2, 3, 4}; }
  Result<etcd::SnapshotFile> Snapshot(const std::string&) override { return etcd::SnapshotFile{}; }
  Result<etcd::KeyCount> CountKeys(std::int64_t) override { return etcd::KeyCount{}; }
};

// Everything one Restore call yields: commands holds the hook calls recorded as they happen and
// then what FakeSpawn ran, remote holds the commands the fake probes received, and one_node holds
// one "archive failed dir" line per single-node restore call.
struct Outcome {
  Status result;
  std::string out;
  std::vector<std::string> commands;
  std::vector<std::string> remote;
  std::vector<std::string> one_node;
  std::string log;
};

// The defaults describe three healthy masters, no --force and a "y" answer; each case overrides
// only the fields it needs through designated initializers.
struct Scenario {
  std::vector<std::string> nodes = {kMe, kPeer, kThird};
  std::vector<std::string> unhealthy;  // masters whose probe fails
  bool force = false;
  // Fed to the restore as its input stream; an empty answer makes any question fail with "EOF", as
  // the cancel test shows, so cases that must not be asked set it empty.
  std::string answer = "y\n";
  bool real_one_node = false;  // the product's single-node restore rather than a recording of its call
};

class RestoreTest : public ::testing::Test {
 protected:
  // Colour is switched off so captured console text compares as plain strings, and a fresh
  // three-master archive is built for each test.
  void SetUp() override {
    olog::SetColor(false);
    dir_ = testing::TempDir();
    // With an empty dir_, archive_ and work_ would name paths at the filesystem root and TearDown
    // would remove an empty path.
    ASSERT_FALSE(dir_.empty());
    archive_ = dir_ + "/restore.tar";
    // The trailing slash matters: tests build expected paths as work_ followed directly by a file
    // name, and the recorded backup.dir must equal work_ as written.
    work_ = dir_ + "/unpacked/";
    // The build directory "work" stays beside the archive, which is why
    // NothingIsUnpackedBesideTheArchive expects it there.
    ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/work", archive_, {.masters = {kMe, kPeer, kThird}}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Restore(const Scenario& s) {
    config::ClusterConfig c;
    c.Nodes = s.nodes;
    c.MyIp = kMe;
    // A single-node list is what marks a single-master cluster; every other list is treated as
    // several masters.
    c.SingleMaster = s.nodes.size() == 1;
    c.ApiBindPort = "6443";
    Outcome run;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    // Sleeps return at once, so the health check's waits cost no real time.
    utils::ScopedClock clock([](std::chrono::milliseconds) {});
    testing::FakeSpawn fake;
    testing::FakeMasterProbes probes(s.unhealthy);
    // Remote commands go to the fake probes, which fail for the masters listed in unhealthy and
    // record every command for Outcome::remote.
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{.exec = probes.Exec(), .copy = nullptr});
    std::istringstream in(s.answer);
    DrHooks hooks;
    // When this machine is listed as unhealthy, creating the local etcd API fails as if its etcd
    // manifest were gone; otherwise dialling yields a HealthyMember.
    const bool localUnhealthy = std::find(s.unhealthy.begin(), s.unhealthy.end(), kMe) != s.unhealthy.end();
    hooks.newEtcdAPI = [localUnhealthy]() -> Result<etcd::EtcdAPI> {
      if (localUnhealthy) return Fail("file /etc/kubernetes/manifests/etcd.yaml doesn't exist");
      etcd::EtcdAPI api;
      api.dial = [](const etcd::ClientConfig&) -> Result<std::unique_ptr<etcd::EtcdClient>> {
        return std::unique_ptr<etcd::EtcdClient>(std::make_unique<HealthyMember>());
      };
      return api;
    };
    // The full restore and the cleanup only record their calls, so a full restore shows up as
    // "cleanUp" in commands without touching anything.
    hooks.etcdFullRestore = [&](const std::string& addr, const std::string&) {
      run.commands.push_back("etcdFullRestore " + addr);
      return Ok();
    };
    hooks.cleanUp = [&] {
      run.commands.push_back("cleanUp");
      return Ok();
    };
    hooks.runCheck = [](std::string_view, std::string_view, const checks::SystemFeature&, bool, bool) { return 0; };
    // Keepalived setup always succeeds, so it never ends a restore early.
    hooks.keepAlived = [](std::string_view) { return Ok(); };
    // Records the archive, the failed master and the unpack directory; with real_one_node it runs
    // the product's single-node restore with both remote callbacks failing "no", so that run stops
    // at the first step that needs an answer from another master.
    hooks.oneNodeRestore = [&](const config::ClusterConfig& config, const exec::SshConfig& ssh,
                               const UnpackedBackup& backup, std::string_view supportDir, std::string_view runDir,
                               const std::string& failed) -> Status {
      run.one_node.push_back(backup.archive + " " + failed + " " + backup.dir);
      if (!s.real_one_node) return Ok();
      const auto neverCalled = [](const std::string&, const std::string&) -> Result<std::string> { return Fail("no"); };
      return oneNodeRestore(config, ssh, backup, supportDir, runDir, failed, neverCalled,
                            [](const std::string&, const std::string&) { return Fail("no"); });
    };
    hooks.in = &in;
    // A second seam, installed after the probes' one: copies always succeed and every remote start
    // returns a run directory on its stdout together with a new session.
    exec::ScopedRemoteSeam starts(exec::RemoteSeam{
        .exec = nullptr,
        .copy = [](const exec::SshConfig&, std::string_view, const std::vector<exec::ConfFiles>&) { return Ok(); },
        .start = [](const exec::SshConfig&, std::string_view, std::string_view) {
          exec::RemoteStarted started;
          started.output.Stdout = "/tmp/.kubeadm/restore-x/\n";
          started.session = std::make_unique<exec::RemoteSession>();
          return started;
        }});
    // The real driver runs with this archive, a run directory, the support directory, the config,
    // a default SSH config, the scenario's force flag, the recording hooks and work_ as the unpack
    // directory.
    run.result = handleRestore(archive_, "/usr/local/share/kubeadm/run/kubeadm/", kSupport, c, exec::SshConfig{},
                               s.force, hooks, work_);
    // FakeSpawn's commands are appended after the hook records, so they follow the hook calls in
    // commands.
    for (const std::string& cmd : fake.commands_ran()) run.commands.push_back(cmd);
    run.remote = probes.commands();
    run.out = console.out();
    run.log = log.text();
    return run;
  }

  std::string dir_;
  std::string archive_;
  std::string work_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each row gives a scenario and what must follow from it: whether the health check ran, which
// warning was printed, whether the single-node restore ran, and whether every master was rebuilt.
TEST_F(RestoreTest, DecisionTable) {
  const std::string warnTwo = "[WARNING] 2 or more nodes are down, this will perform a FULL CLUSTER RESTORE\n";
  const std::string warnNone = "[WARNING] All nodes are healthy !!! This will perform a FULL CLUSTER RESTORE\n";
  struct Case {
    std::string what;
    Scenario s;
    bool probes;         // the health check ran
    std::string warning; // the warning printed, if any
    bool one_node;       // the single-node restore ran
    bool full;           // every master was torn down and rebuilt
  } cases[] = {
      {"single master", {.nodes = {kMe}, .answer = ""}, false, "", false, true},
      {"force", {.force = true, .answer = ""}, false, "", false, true},
      {"one remote unhealthy", {.unhealthy = {kPeer}, .answer = ""}, true, "", true, false},
      {"this machine unhealthy", {.unhealthy = {kMe}, .answer = ""}, true, "", true, false},
      {"two unhealthy, y", {.unhealthy = {kPeer, kThird}}, true, warnTwo, false, true},
      {"all healthy, y", {}, true, warnNone, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Restore(c.s);
    ASSERT_TRUE(r.result) << r.result.error().text() << "\n" << r.log;
    // Every run begins with this header naming the archive and the binary, with two spaces after
    // "Restore".
    EXPECT_TRUE(r.out.starts_with("Restore  " + archive_ + " with binary /usr/bin/corvane\n")) << r.out;
    EXPECT_EQ(Has(r.out, "Checking etcd clusters health (this will take a few mins) ...\n"), c.probes) << r.out;
    // "FULL CLUSTER RESTORE" appears only in the two warnings, so finding it means a warning was
    // printed.
    EXPECT_EQ(Has(r.out, "FULL CLUSTER RESTORE"), !c.warning.empty()) << r.out;
    if (!c.warning.empty()) {
      // The warning, the question naming the archive and the echoed answer must appear together in
      // this order.
      EXPECT_TRUE(Has(r.out, c.warning + "pressing [y] will restore cluster to the state stored in " + archive_ +
                                 "\n[FULL RESTORE] You entered: 'y'\n"))
          << r.out;
    }
    if (c.one_node) {
      ASSERT_EQ(r.one_node.size(), 1u);
      EXPECT_TRUE(Has(r.out, "one node failure " + c.s.unhealthy.front() + "\n")) << r.out;
      EXPECT_EQ(r.one_node.front(), archive_ + " " + c.s.unhealthy.front() + " " + work_);
    } else {
      EXPECT_TRUE(r.one_node.empty());
    }
    // A recorded "cleanUp" is the sign of a full restore.
    EXPECT_EQ(Has(utils::Join(r.commands, "\n"), "cleanUp"), c.full) << utils::Join(r.commands, "\n");
    // The remote teardown only goes out when there are other masters; a single master has no
    // remote machine to take down.
    EXPECT_EQ(Has(utils::Join(r.remote, "\n"), "/usr/bin/corvane down --skip"), c.full && c.s.nodes.size() > 1);
    EXPECT_TRUE(r.out.ends_with(kCompleted)) << r.out;
  }
}

TEST_F(RestoreTest, AnythingButLowercaseYCancelsWithSuccessAndChangesNothing) {
  // Lowercase "y" proceeds; the other answers here are an uppercase Y, an empty line and "yes",
  // which starts with y.
  for (const std::string answer : {"n\n", "Y\n", "\n", "yes"}) {
    SCOPED_TRACE(utils::Quote(answer));
    Outcome r = Restore({.unhealthy = {kPeer, kThird}, .answer = answer});
    // "yes" proceeds to a full restore because only its first byte is read.
    if (answer == "yes") {
      // Only the first byte counts.
      EXPECT_TRUE(r.result);
      EXPECT_TRUE(r.out.ends_with(kCompleted));
      continue;
    }
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_TRUE(r.out.ends_with("Restore cancelled!\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "[COMPLETED]"));
    // A cancelled restore has run nothing locally, and every remote command it sent was a status
    // probe.
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    for (const std::string& cmd : r.remote) EXPECT_TRUE(cmd.ends_with("|corvane etcd status")) << cmd;
  }
  // With no input at all, the question fails with "EOF" instead of cancelling, and still nothing
  // has run.
  Outcome r = Restore({.unhealthy = {kPeer, kThird}, .answer = ""});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "EOF");
  EXPECT_TRUE(r.commands.empty());
}

// Every kind of restore first runs the check a backup must pass on the whole archive: what the backup
// itself would have refused is refused before the health check, the question or any teardown, also when
// only one master is to be restored from it.
TEST_F(RestoreTest, AnArchiveTheBackupWouldRefuseIsRefusedBeforeAnything) {
  const testing::BackupLayout whole = {.masters = {kMe, kPeer, kThird}};
  testing::BackupLayout cut = whole;
  // The snapshot keeps only its first 600 bytes, so the checksum at its end is lost.
  cut.snapshot = testing::ValidSnapshot().substr(0, 600);
  const testing::BackupLayout third_missing = {.masters = {kMe, kPeer}};
  const testing::BackupLayout third_twice = {.masters = {kMe, kPeer, kThird, kThird}};
  const testing::BackupLayout mine_twice = {.masters = {kMe, kMe}};
  const std::string cutText =
      "etcd snapshot " + archive_ + ":etcd/etcd-snap.db of 600 bytes is incomplete (no checksum at its end)";
  const std::string missingText = "backup " + archive_ + " has no archive of masters [198.18.0.4]";
  const std::string twiceText = "backup " + archive_ + " has more than one archive of masters [198.18.0.4]";
  struct Case {
    std::string what;
    Scenario s;
    testing::BackupLayout layout;
    std::string error;
  } cases[] = {
      {"single master, snapshot cut short", {.nodes = {kMe}, .answer = ""}, cut, cutText},
      {"single master, its archive twice", {.nodes = {kMe}, .answer = ""}, mine_twice,
       "backup " + archive_ + " has more than one archive of masters [198.18.0.2]"},
      {"force, snapshot cut short", {.force = true, .answer = ""}, cut, cutText},
      {"force, a master's archive twice", {.force = true, .answer = ""}, third_twice, twiceText},
      {"one remote unhealthy, snapshot cut short", {.unhealthy = {kPeer}, .answer = ""}, cut, cutText},
      {"one remote unhealthy, another master missing", {.unhealthy = {kPeer}, .answer = ""}, third_missing,
       missingText},
      {"this machine unhealthy, another master's archive twice", {.unhealthy = {kMe}, .answer = ""}, third_twice,
       twiceText},
      {"two unhealthy, y", {.unhealthy = {kPeer, kThird}}, cut, cutText},
      {"all healthy, y", {}, third_missing, missingText},
  };
  // Each rebuild of archive_ gets its own build directory, such as work-1 or work-2, so no layout
  // starts from another's files.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/work-" + std::to_string(++n), archive_, c.layout));
    Outcome r = Restore(c.s);
    EXPECT_FALSE(r.result) << r.out;
    // Skips the checks below when the restore wrongly succeeded, since they read error().
    if (r.result) continue;
    EXPECT_EQ(r.result.error().text(), c.error);
    // The header is the whole output: no health check message, warning or question was printed.
    EXPECT_EQ(r.out, "Restore  " + archive_ + " with binary /usr/bin/corvane\n");
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    // Not even a status probe went out, which shows the archive was checked before the health
    // check.
    EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
    EXPECT_TRUE(r.one_node.empty());
  }
}

// The archive rebuilt with its manifest edited: the snapshot's SHA-256 no longer the one recorded.
bool WithManifestEdited(const std::string& archive, const std::string& dir) {
  fs::create_directories(dir);
  if (!testing::RealTar({"-C", dir, "-xf", archive})) return false;
  std::string text = testing::Slurp(dir + "/manifest.json");
  const std::size_t entry = text.find("\"etcd/etcd-snap.db\"");
  const std::size_t sum = text.find("\"sha256\": \"", entry);
  // A missing entry makes the second search start at npos, so it too yields npos and the helper
  // returns false.
  if (entry == std::string::npos || sum == std::string::npos) return false;
  // 11 is the length of the text "sha256": " searched for, so this indexes the first character of
  // the digest.
  char& c = text[sum + 11];
  c = c == '0' ? '1' : '0';
  std::ofstream(dir + "/manifest.json", std::ios::trunc) << text;
  return testing::RealTar({"-C", dir, "-cf", archive, "backup-198.18.0.2-1.tar", "backup-198.18.0.3-1.tar",
                           "backup-198.18.0.4-1.tar", "etcd", "manifest.json"});
}

// An archive that differs from its manifest is refused before anything is torn down, whatever kind of
// restore it would have been; one of an earlier version, without a manifest, is restored with a warning.
TEST_F(RestoreTest, AnArchiveThatDiffersFromItsManifestIsRefusedBeforeAnything) {
  ASSERT_TRUE(WithManifestEdited(archive_, dir_ + "/edited"));
  const std::string error = "backup " + archive_ +
                            " does not match its manifest: master 198.18.0.2, file etcd/etcd-snap.db: SHA-256 differs";
  // The four kinds of restore: single master, forced, one remote master unhealthy, and all healthy
  // answered "y".
  for (const Scenario& s : {Scenario{.nodes = {kMe}, .answer = ""}, Scenario{.force = true, .answer = ""},
                            Scenario{.unhealthy = {kPeer}, .answer = ""}, Scenario{}}) {
    Outcome r = Restore(s);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text(), error);
    EXPECT_EQ(r.out, "Restore  " + archive_ + " with binary /usr/bin/corvane\n");
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
    EXPECT_TRUE(r.one_node.empty());
    EXPECT_TRUE(Has(r.log, error)) << r.log;
  }

  // An archive built without a manifest is accepted with a warning printed right after the header,
  // and the forced restore goes on to its cleanup.
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/old", archive_, {.masters = {kMe, kPeer, kThird}, .manifest = false}));
  Outcome r = Restore({.force = true, .answer = ""});
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_TRUE(r.out.starts_with("Restore  " + archive_ + " with binary /usr/bin/corvane\n[WARNING] backup " + archive_ +
                                " has no manifest.json (made by an earlier version): its entries cannot be checked "
                                "against one\n"))
      << r.out;
  EXPECT_TRUE(Has(utils::Join(r.commands, "\n"), "cleanUp"));
}

// A backup whose manifest matches what it holds, but whose second master's files cannot be restored
// beside the first's (an inner archive cut short, another cluster's CA), is refused before anything is
// torn down, naming the master and the file, whatever kind of restore it would have been; the check's
// own directory is gone afterwards.
TEST_F(RestoreTest, MastersWhoseFilesDoNotUnpackOrHoldAnotherClustersCaAreRefusedBeforeAnything) {
  struct Case {
    std::string what;
    testing::BackupFault fault;
    std::string error;
  } cases[] = {
      {"inner archive cut short", testing::BackupFault::kTruncatedInner,
       "master 198.18.0.3: kubernetes-198.18.0.3.tar: untar failed: "},
      {"another cluster's CA", testing::BackupFault::kForeignCA,
       "master 198.18.0.3: kubernetes-198.18.0.3.tar: pki/ca.crt is not the CA of master 198.18.0.2 (a backup of "
       "another cluster)"},
  };
  // Two masters are enough here: the faults are placed in the second master's files, 198.18.0.3.
  const std::vector<std::string> two = {kMe, kPeer};
  for (const Case& c : cases) {
    const testing::CheckedBackup b = testing::MakeCheckedBackup(dir_ + "/checked", c.fault);
    // Each fault's backup is copied over archive_, so the fixture paths and the expected error
    // texts stay the same.
    fs::copy_file(b.archive, archive_, fs::copy_options::overwrite_existing);
    for (const Scenario& s : {Scenario{.nodes = two, .force = true, .answer = ""},
                              Scenario{.nodes = two, .unhealthy = {kPeer}, .answer = ""}, Scenario{.nodes = two}}) {
      SCOPED_TRACE(c.what + (s.force ? ", force" : s.unhealthy.empty() ? ", all healthy" : ", one unhealthy"));
      // work_ is cleared first, so the check below sees only what this run left there.
      fs::remove_all(work_);
      Outcome r = Restore(s);
      ASSERT_FALSE(r.result) << r.out;
      EXPECT_TRUE(r.result.error().text().starts_with(c.error)) << r.result.error().text();
      EXPECT_TRUE(Has(r.log, c.error)) << r.log;
      EXPECT_EQ(r.out, "Restore  " + archive_ + " with binary /usr/bin/corvane\n");
      EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
      EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
      EXPECT_TRUE(r.one_node.empty());
      // The check's unpacking is gone after a refusal: the directory is either absent or empty.
      EXPECT_TRUE(!fs::exists(work_) || fs::is_empty(work_));
    }
    // Removed so that the next fault's backup is built from nothing.
    fs::remove_all(dir_ + "/checked");
  }
  // The same backup whole restores.
  const testing::CheckedBackup good = testing::MakeCheckedBackup(dir_ + "/checked", testing::BackupFault::kNone);
  fs::copy_file(good.archive, archive_, fs::copy_options::overwrite_existing);
  Outcome r = Restore({.nodes = two, .force = true, .answer = ""});
  EXPECT_TRUE(r.result) << r.result.error().text() << r.log;
}

TEST_F(RestoreTest, OneFailedMasterWhoseArchiveIsMissingIsRefusedBeforeItIsTouched) {
  // The archive lacks kPeer's inner archive while kPeer is the master reported unhealthy.
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/work2", archive_, {.masters = {kMe, kThird}}));
  Outcome r = Restore({.unhealthy = {kPeer}, .answer = ""});
  ASSERT_FALSE(r.result);
  // The check of the whole archive finds it missing before the health check names the failed master.
  EXPECT_EQ(r.result.error().text(), "backup " + archive_ + " has no archive of masters [198.18.0.3]");
  EXPECT_TRUE(r.one_node.empty());
}

// Whatever kind of restore runs, the backup is unpacked into the restore's own directory: nothing lands
// beside the archive, where an entry could stand in for another backup.
TEST_F(RestoreTest, NothingIsUnpackedBesideTheArchive) {
  // A single master, one unhealthy remote master, and two unhealthy masters answered "y" are the
  // three restores checked here.
  for (const Scenario& s : {Scenario{.nodes = {kMe}, .answer = ""}, Scenario{.unhealthy = {kPeer}, .answer = ""},
                            Scenario{.unhealthy = {kPeer, kThird}}}) {
    fs::remove_all(work_);
    Outcome r = Restore(s);
    ASSERT_TRUE(r.result) << r.result.error().text() << r.log;
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_)) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    // Only the archive, the unpack directory and SetUp's build directory may be found beside the
    // archive.
    EXPECT_EQ(beside, (std::vector<std::string>{"restore.tar", "unpacked", "work"}));
  }
}

// The archive is unpacked once per restore on this machine, whichever restore follows: the check and
// the flows read that one unpacking.
TEST_F(RestoreTest, TheArchiveIsUnpackedOncePerRestore) {
  int unpacks = 0;
  // Counts only unpacks of archive_ itself, adding one for each match; unpacks of inner archives
  // are not counted.
  tar::ScopedUnpackWatch watch([&](const std::string& archive, const std::string&) { unpacks += archive == archive_; });
  Outcome full = Restore({.force = true, .answer = ""});
  ASSERT_TRUE(full.result) << full.result.error().text() << "\n" << full.log;
  EXPECT_EQ(unpacks, 1);

  // This machine's single-node restore reads the unpacking too. It unpacks nothing after the CA check,
  // where it stops here: the healthy master's answer over the fake SSH is no checksum.
  unpacks = 0;
  // This machine is unhealthy and the real single-node restore runs; it fails at the CA comparison
  // because the other master's fake answer carries no checksum.
  Outcome one = Restore({.unhealthy = {kMe}, .answer = "", .real_one_node = true});
  ASSERT_FALSE(one.result);
  EXPECT_EQ(one.result.error().text(), "MD5SUM of ca.crt from backup file is different");
  // The file it names lies inside work_, so it reads the unpacking made for the archive check and
  // does not make its own.
  EXPECT_TRUE(Has(one.out, "file to be restored from: " + work_ + "backup-198.18.0.2-1.tar\n")) << one.out;
  EXPECT_EQ(unpacks, 1);
}

TEST_F(RestoreTest, HealthCheckTimeoutEndsTheRestore) {
  // Covered in detail by the health check's own tests; here only that the driver stops.
  config::ClusterConfig c;
  // Only the two other masters are listed, and neither can answer while the gate is shut.
  c.Nodes = {kPeer, kThird};
  c.MyIp = kMe;
  // Every remote exec waits on this gate, so no probe finishes before handleRestore has returned.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  Status result;
  std::string out;
  {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    // Each read of the clock is 150 seconds later than the one before (0, 150, 300 …), so the
    // elapsed time passes the 200 seconds in the error after a few reads and without any real
    // wait.
    utils::ScopedClock clock([](std::chrono::milliseconds) {}, [ticks] {
      return std::chrono::system_clock::time_point{} + std::chrono::seconds(150) * ticks->fetch_add(1);
    });
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [open, calls](const exec::SshConfig&, std::string_view, std::string_view) {
          open.wait();
          ++*calls;
          return exec::RemoteOutput{};
        },
        .copy = nullptr});
    // Default hooks are enough, since the run must end at the health check.
    result = handleRestore(archive_, "/run/", kSupport, c, exec::SshConfig{}, false, DrHooks{}, work_);
    // The gate opens only after the driver has given up; the loop then waits until both blocked
    // probes have run before the seam and the captures go out of scope.
    gate->set_value();
    while (calls->load() < 2) std::this_thread::yield();
    out = console.out();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "etcdHealthCheck timeout after 200 seconds");
  EXPECT_FALSE(Has(out, "[COMPLETED]"));
}

}  // namespace
}  // namespace corvane::recovery
