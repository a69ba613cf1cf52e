// The verification's trial restore against a real etcd member and a real Docker engine: a snapshot
// saved by the product's client, with the facts the backup records, restored and served in an etcd image
// built here from the distribution's etcd binaries; then a snapshot of another revision under the same
// name. Nothing of a trial may outlive it: no container, no scratch directory, no listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recovery/etcd_trial.hpp"
#include "etcd/etcdcli.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"
#include "recovery/backup_verify.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {
namespace fs = std::filesystem;
using testing::DockerEngine;
using testing::EtcdCluster;
using testing::NetworkLab;

constexpr const char* kRepo = "corvane.test/k8s";
constexpr const char* kRef = "corvane.test/k8s/etcd:3.4-local";

// A root file system with busybox and the distribution's etcd server and client (with the C library
// they load): what the trial's script needs of the cluster's etcd image.
std::string BuildEtcdImageTar(const std::string& dir) {
  const std::string root = dir + "/etcd-rootfs";
  for (const char* d : {"/bin", "/usr/bin", "/lib/x86_64-linux-gnu", "/lib64", "/tmp"}) fs::create_directories(root + d);
  fs::copy_file("/bin/busybox", root + "/bin/busybox");
  for (const char* tool : {"sh", "rm", "mv", "cat", "sleep"}) fs::create_symlink("busybox", root + "/bin/" + tool);
  for (const char* f : {"/usr/bin/etcd", "/usr/bin/etcdctl", "/lib/x86_64-linux-gnu/libc.so.6",
                        "/lib64/ld-linux-x86-64.so.2"}) {
    fs::copy_file(fs::canonical(f), root + f);
  }
  const std::string tar = dir + "/etcd-rootfs.tar";
  EXPECT_EQ(testing::RunQuiet({"tar", "-C", root, "-cf", tar, "."}), 0);
  return tar;
}

// In host 0 (a forked child), the backup's snapshot with the member's facts, through the product's
// client; the facts go to `facts` as "revision keys revision_end keys_end". Returns an exit code.
int SnapshotInHost(const NetworkLab& lab, const EtcdCluster& cluster, const std::string& path, const std::string& facts) {
  if (!lab.Enter(0)) return 90;
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  etcd::EtcdAPI api;
  api.etcdTLS = etcd::TLSFiles{cluster.cert(), cluster.key(), cluster.ca()};
  auto got = api.EtcdSnapshotWithFacts(path);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    return 1;
  }
  std::ofstream(facts) << got->revision << " " << got->keys << " " << got->revision_end << " " << got->keys_end;
  return got->exact() && got->cluster_id != 0 && got->members.size() == 1 ? 0 : 2;
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

TEST(BackupVerifyTest, TrialRestoreComparesTheRestoredMemberWithTheManifestAndLeavesNothing) {
  DockerEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.StartupLog();
  auto imported = engine.Docker({"import", "--change", "WORKDIR /", BuildEtcdImageTar(engine.dir()), kRef});
  ASSERT_EQ(imported.status, 0) << imported.err;

  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cluster.Etcdctl(0, {"put", "k" + std::to_string(i), "v"}), 0);
  const std::string work = engine.dir() + "/work";
  fs::create_directories(work);
  EXPECT_EXIT(std::_Exit(SnapshotInHost(lab, cluster, work + "/a.db", work + "/a.facts")), ::testing::ExitedWithCode(0), "");
  testing::RecordedEtcd facts;
  std::ifstream(work + "/a.facts") >> facts.revision >> facts.keys >> facts.revision_end >> facts.keys_end;
  EXPECT_EQ(facts.keys, 5);

  // Later writes, then a snapshot of that revision saved under the same name in another backup.
  for (int i = 5; i < 8; ++i) ASSERT_EQ(cluster.Etcdctl(0, {"put", "k" + std::to_string(i), "v"}), 0);
  ASSERT_EQ(cluster.Etcdctl(0, {"del", "k0"}), 0);
  ASSERT_EQ(cluster.Etcdctl(0, {"snapshot", "save", work + "/b.db"}), 0);

  const auto good = testing::MakeCheckedBackup(work + "/good", testing::BackupFault::kNone, testing::Slurp(work + "/a.db"),
                                               facts, kRef);
  const auto other = testing::MakeCheckedBackup(work + "/other", testing::BackupFault::kNone,
                                                testing::Slurp(work + "/b.db"), facts, kRef);

  testing::ScopedEnv docker_host("DOCKER_HOST", engine.host());
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  const VerifyOptions options{.trial = true, .trialRestore = etcd::TrialRestore, .scratchParent = work + "/scratch"};
  auto nothingLeft = [&](const VerifyReport& r) {
    auto ps = engine.Docker({"ps", "-a", "-q"});
    EXPECT_EQ(ps.status, 0);
    EXPECT_EQ(utils::TrimSpace(ps.out), "") << "a container outlived the trial";
    EXPECT_TRUE(fs::is_empty(work + "/scratch")) << "a scratch directory outlived the trial";
    if (r.trial) {
      EXPECT_FALSE(Listening(r.trial->client_port));
      EXPECT_FALSE(Listening(r.trial->peer_port));
    }
  };

  const VerifyReport ok = VerifyBackup(good.archive, options);
  EXPECT_TRUE(ok.ok()) << ok.failure << "\n" << log.text();
  ASSERT_TRUE(ok.trial);
  EXPECT_EQ(ok.trial->revision, facts.revision);
  EXPECT_EQ(ok.trial->keys, 5);
  nothingLeft(ok);

  // The backup's own snapshot, read where it lies: bound read-only into the container, left as it was.
  VerifyOptions own = options;
  auto saved = SavedSnapshot::At(work + "/a.db");
  ASSERT_TRUE(saved) << saved.error().text();
  own.snapshot = *saved;
  const std::string before = testing::Slurp(work + "/a.db");
  const VerifyReport fromOwn = VerifyBackup(good.archive, own);
  EXPECT_TRUE(fromOwn.ok()) << fromOwn.failure << "\n" << log.text();
  ASSERT_TRUE(fromOwn.trial);
  EXPECT_EQ(fromOwn.trial->revision, facts.revision);
  EXPECT_EQ(fromOwn.trial->keys, 5);
  EXPECT_TRUE(saved->Unchanged());
  EXPECT_EQ(testing::Slurp(work + "/a.db"), before);
  nothingLeft(fromOwn);

  const VerifyReport caught = VerifyBackup(other.archive, options);
  EXPECT_FALSE(caught.ok());
  EXPECT_EQ(caught.failure, fmt::format("master 198.18.0.2: etcd/etcd-snap.db: restores to revision {} with 7 keys, "
                                        "the manifest says revision {} with 5 keys",
                                        facts.revision + 4, facts.revision))
      << log.text();
  nothingLeft(caught);
}

}  // namespace
}  // namespace corvane::recovery
