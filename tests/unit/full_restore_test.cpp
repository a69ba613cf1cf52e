// Full-cluster restore: the teardown of every master before any rebuild, the local and remote steps in
// order with quoted values, and each master's restore directory and lock, taken before anything is torn
// down.
#include "recovery/full_restore.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "checks/check.hpp"
#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "recovery/restore_check.hpp"
#include "recovery/restore_workspace.hpp"
#include "util/strings.hpp"
#include <fmt/format.h>

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
// kMe is this host and kPeer the other master. kSupport is the support-script directory that
// prefixes the script commands, both local and remote.
constexpr const char* kMe = "198.18.0.2";
constexpr const char* kPeer = "198.18.0.3";
constexpr const char* kSupport = "/usr/local/share/kubeadm/corvane/";

// What one Restore call leaves behind: the status, the ordered steps, and the log and console
// text.
struct Outcome {
  Status result;
  std::vector<std::string> steps;  // local commands and hooks, and "addr|command" remote ones, in order
  std::string log;
  std::string out;
};

// A remote master's restore directory session: records when it ends (which releases its lock there).
class Held final : public exec::RemoteSession {
 public:
  // The steps are held by reference, so a session must not outlive the Outcome it writes into.
  Held(std::vector<std::string>& steps, std::string node) : steps_(steps), node_(std::move(node)) {}
  // Destruction marks when the lock is released, so tests can check that it comes after the node's
  // last remote step.
  ~Held() override { steps_.push_back(node_ + " released"); }

 private:
  std::vector<std::string>& steps_;
  std::string node_;
};

class FullRestoreTest : public ::testing::Test {
 protected:
  // Colour is off so console text compares as plain strings. Each test gets a fresh directory for
  // the archive, plus a work directory where the backup is unpacked.
  void SetUp() override {
    olog::SetColor(false);
    dir_ = testing::TempDir();
    ASSERT_FALSE(dir_.empty());
    archive_ = dir_ + "/restore.tar";
    work_ = dir_ + "/work/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a full restore and records every local process, remote command, copy, workspace start and
  // hook into one ordered list. Remote commands beginning with failRemote fail with exit status 1.
  Outcome Restore(const config::ClusterConfig& c, std::string failRemote = "") {
    Outcome o;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    // The empty prefix matches every local command line, and each one succeeds.
    fake.On("", [&](const std::string& line) {
      o.steps.push_back(line);
      return testing::FakeAnswer{};
    });
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
          o.steps.push_back(std::string(address) + "|" + std::string(command));
          exec::RemoteOutput out;
          // The match is a prefix, not a substring, so only a command that begins with failRemote
          // fails.
          if (!failRemote.empty() && command.starts_with(failRemote)) out.error = Error("Process exited with status 1");
          return out;
        },
        .copy =
            [&](const exec::SshConfig&, std::string_view address, const std::vector<exec::ConfFiles>& files) {
              for (const exec::ConfFiles& f : files) {
                o.steps.push_back(fmt::format("{}|copy {}{} to {}{} {:o}", address, f.FromDir, f.FromFilename, f.ToDir,
                                              f.ToFilename, f.FileMode));
              }
              return Ok();
            },
        .start = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
          exec::RemoteStarted started;
          // Only the workspace command is accepted, so any other start shows up as an error.
          if (command != RemoteWorkspaceCommand()) {
            started.output.error = Error("unexpected command");
            return started;
          }
          // The node is the address with its ":22" removed.
          const std::string node(address.substr(0, address.find(':')));
          o.steps.push_back(std::string(address) + "|restore directory");
          // The locked node answers the way a held lock does, with no session.
          if (node == lockedNode_) {
            started.output.Stderr = "another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n";
            started.output.error = Error("Process exited with status 1");
            return started;
          }
          // The directory name is the node's address with its dots removed, which gives the
          // restore-1981803 that the tests expect for the peer.
          started.output.Stdout = "/tmp/.kubeadm/restore-" + utils::ReplaceAll(node, ".", "") + "/\n";
          // The session lives until the restore drops it, and its destructor records the release.
          started.session = std::make_unique<Held>(o.steps, node);
          return started;
        }});
    // The hooks stand in for the local cleanUp, etcd restore, check and keepalived steps. Each
    // records its arguments and succeeds.
    DrHooks hooks;
    hooks.cleanUp = [&] {
      o.steps.push_back("cleanUp");
      return Ok();
    };
    hooks.etcdFullRestore = [&](const std::string& addr, const std::string& snapshot) {
      o.steps.push_back("etcdFullRestore " + addr + " " + snapshot);
      return Ok();
    };
    hooks.runCheck = [&](std::string_view mode, std::string_view port, const checks::SystemFeature& f, bool fix,
                         bool single) {
      // Recording the feature flags shows which kube-proxy mode, keepalived setting and VIP the
      // local check was given.
      o.steps.push_back(fmt::format("runCheck {} {} {} {} {} {} {}", mode, port, f.Ipvs, f.Keepalived,
                                    f.KeepalivedVIP, fix, single));
      return 0;
    };
    hooks.keepAlived = [&](std::string_view dir) {
      o.steps.push_back("keepAlived " + std::string(dir));
      return Ok();
    };
    // As the restore command gives it: the backup checked and unpacked once on this machine.
    auto backup = CheckRestoreBackup(archive_, c.Nodes, work_);
    // The backup is checked and unpacked into work_ before fullNodeRestore runs. A failed check
    // becomes the result without any restore step.
    o.result = backup ? fullNodeRestore(c, exec::SshConfig{}, *backup, kSupport, "/run/", hooks) : Fail(backup.error());
    o.log = log.text();
    o.out = console.out();
    return o;
  }

  // The peer is listed first, so node order puts the remote master's rebuild before this host's.
  config::ClusterConfig Cluster() {
    config::ClusterConfig c;
    c.Nodes = {kPeer, kMe};
    c.MyIp = kMe;
    c.ApiBindPort = "6443";
    return c;
  }

  std::string dir_;
  std::string archive_;
  std::string work_;
  std::string lockedNode_;  // a master where another restore holds the lock
};

// The peer gets its directory, its copy and a readability check first. Then both masters are torn
// down, the peer before the local cleanUp and restarts. Then the peer is rebuilt, then this host.
// Last, the remote directory is removed and its lock released.
TEST_F(FullRestoreTest, EveryMasterIsTornDownBeforeAnyIsRebuiltInNodeOrder) {
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/w", archive_, {.masters = {kPeer, kMe}}));
  config::ClusterConfig c = Cluster();
  c.KproxyMode = "ipvs";
  // A port holding a space and $(id) tests quoting. The remote command line single-quotes it,
  // while runCheck receives it unchanged.
  c.ApiBindPort = "6443 $(id)";
  Outcome o = Restore(c);
  ASSERT_TRUE(o.result) << o.result.error().text() << o.log;
  const std::string R = std::string(kPeer) + ":22|";
  const std::string S = kSupport;
  // Each master's own backup, named after its address, sits in the work directory once the archive
  // is unpacked.
  const std::string node0 = work_ + "backup-198.18.0.3-1.tar", node1 = work_ + "backup-198.18.0.2-1.tar";
  const std::string remoteDir = "/tmp/.kubeadm/restore-1981803/";
  const std::vector<std::string> want = {
      R + "restore directory",
      R + "copy " + node0 + " to " + remoteDir + "backup-198.18.0.3-1.tar 600",
      R + "test -r " + archive_,
      R + "/usr/bin/corvane down --skip",
      R + "systemctl stop kubelet",
      R + "systemctl restart docker",
      "cleanUp",
      "systemctl stop kubelet",
      "systemctl restart docker",
      R + S + "extract.sh " + remoteDir + "backup-198.18.0.3-1.tar",
      R + "CORVANE_RESTORE_DIR=" + remoteDir + " " + S + "etcd-extract.sh " + archive_,
      R + "/usr/bin/corvane etcd fullrestore 198.18.0.3 " + remoteDir + "etcd/etcd-snap.db",
      R + "/usr/bin/corvane dry-run ha-master --port='6443 $(id)' --assume=yes ipvs --keepalived=198.18.0.3",
      R + S + "restore.sh",
      R + "/usr/bin/corvane -k",
      "/bin/sh " + S + "extract.sh " + node1,
      "etcdFullRestore 198.18.0.2 " + work_ + "etcd/etcd-snap.db",
      "/bin/sh " + S + "envcheck.sh ipvs",
      "runCheck ha-master 6443 $(id) true true 198.18.0.2 true false",
      "keepAlived /run/",
      "/bin/sh " + S + "restore.sh",
      // Once restored, nothing of the backup stays on the other master either, and its lock is let go.
      R + "rm -rf -- " + remoteDir,
      "198.18.0.3 released",
  };
  EXPECT_EQ(o.steps, want);
  // Nothing was unpacked beside the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "archive, w, work";
}

TEST_F(FullRestoreTest, LoadBalancerSkipsKeepalivedAndAFailingRemoteStepStopsThere) {
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/w", archive_, {.masters = {kPeer, kMe}}));
  config::ClusterConfig c = Cluster();
  c.LoadBalancer = "198.18.0.50";
  // The peer's etcd fullrestore fails. Because a load balancer is set, no keepalived step should
  // run at all.
  Outcome o = Restore(c, "/usr/bin/corvane etcd fullrestore");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "Process exited with status 1");
  const std::string fullrestore =
      "/usr/bin/corvane etcd fullrestore 198.18.0.3 /tmp/.kubeadm/restore-1981803/etcd/etcd-snap.db";
  ASSERT_GE(o.steps.size(), 2u);
  // The failing command is the last remote step before the release, so nothing ran on the peer
  // after it.
  EXPECT_EQ(o.steps[o.steps.size() - 2], std::string(kPeer) + ":22|" + fullrestore);
  // A failed restore keeps what it unpacked there, for root only, says where, and lets the lock go.
  EXPECT_EQ(o.steps.back(), "198.18.0.3 released");
  // The console ends with the notice naming the node and directory where the unpacked files are
  // kept.
  EXPECT_EQ(o.out.substr(o.out.rfind("the files")),
            "the files unpacked for this restore are kept in 198.18.0.3:/tmp/.kubeadm/restore-1981803/ (for root only)\n");
  EXPECT_NE(o.log.find("remote " + fullrestore + " error   198.18.0.3:22 Process exited with status 1"),
            std::string::npos)
      << o.log;
  // No keepalived step ("corvane -k"); a restore directory's random name may well hold "-k".
  for (const std::string& s : o.steps) EXPECT_EQ(s.find("/usr/bin/corvane -k"), std::string::npos) << s;
}

// A master that cannot read the archive stops the restore before anything is torn down anywhere.
TEST_F(FullRestoreTest, AMasterThatCannotReadTheArchiveStopsTheRestoreBeforeAnyTeardown) {
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/w", archive_, {.masters = {kPeer, kMe}}));
  // The peer's "test -r" readability check fails.
  Outcome o = Restore(Cluster(), "test -r");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "restore file " + archive_ + " cannot be read on node 198.18.0.3");
  // Only preparatory steps may appear: the workspace, the copy, the readability check and the
  // release. Any teardown command would fail this check.
  for (const std::string& s : o.steps) {
    EXPECT_TRUE(s.find("|test -r") != std::string::npos || s.find("|restore directory") != std::string::npos ||
                s.find("|copy ") != std::string::npos || s.ends_with(" released"))
        << s;
  }
}

// Another restore running on one of the masters stops this one before anything is torn down anywhere.
TEST_F(FullRestoreTest, AMasterWhereAnotherRestoreRunsStopsTheRestoreBeforeAnyTeardown) {
  ASSERT_TRUE(testing::MakeRestoreArchive(dir_ + "/w", archive_, {.masters = {kPeer, kMe}}));
  // The peer answers the workspace start with the lock error.
  lockedNode_ = kPeer;
  Outcome o = Restore(Cluster());
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(),
            "198.18.0.3: another restore is running on this node: /tmp/.kubeadm/restore.lock is locked");
  // Only the workspace attempt happens. No session was created, so there is no release step.
  EXPECT_EQ(o.steps, std::vector<std::string>{std::string(kPeer) + ":22|restore directory"});
}

}  // namespace
}  // namespace corvane::recovery
