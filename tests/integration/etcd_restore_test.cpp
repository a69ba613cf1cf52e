// Full restore of a member's data directory through the real Docker engine, in an etcd image built
// here from the distribution's etcd binaries, then a member started on the restored directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docker/docker.hpp"
#include "etcd/etcdcli.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/hosts/docker_engine.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/registry.hpp"
#include "recovery/etcd_full_restore.hpp"

namespace corvane::etcd {
namespace {
namespace fs = std::filesystem;
using testing::DockerEngine;
using testing::EtcdCluster;
using testing::NetworkLab;
using testing::Registry;

// Tag of the locally built image; it must match the reference pushed below and the version given
// to the restore.
constexpr const char* kVersion = "3.4-local";

// A root file system with busybox and the distribution's etcd tools (with the C library they load).
std::string BuildEtcdImageTar(const std::string& dir) {
  const std::string root = dir + "/etcd-rootfs";
  // /tmp and /var/lib/etcd are created so the container has mount points for the snapshot and the
  // data directory.
  for (const char* d : {"/bin", "/usr/bin", "/lib/x86_64-linux-gnu", "/lib64", "/tmp", "/var/lib/etcd"}) {
    fs::create_directories(root + d);
  }
  fs::copy_file("/bin/busybox", root + "/bin/busybox");
  // Relative symlink targets resolve inside the image's own /bin, so each tool runs the copied
  // busybox.
  for (const char* tool : {"sh", "rm", "mv", "ls", "cat"}) fs::create_symlink("busybox", root + "/bin/" + tool);
  for (const char* f : {"/usr/bin/etcd", "/usr/bin/etcdctl", "/lib/x86_64-linux-gnu/libc.so.6",
                        "/lib64/ld-linux-x86-64.so.2"}) {
    // canonical follows symlinks, so the real binary or library is copied under the path the
    // loader and PATH expect.
    fs::copy_file(fs::canonical(f), root + f);
  }
  const std::string tar = dir + "/etcd-rootfs.tar";
  // Archiving "." from the root makes the tar's top level the image's root file system.
  EXPECT_EQ(testing::RunQuiet({"tar", "-C", root, "-cf", tar, "."}), 0);
  return tar;
}

// Runs the restore as the node of host 0 would (forked child inside the host); returns an exit code.
int RestoreInHost(const NetworkLab& lab, const EtcdCluster& cluster, const std::string& repo) {
  // Exit codes 90 and 91 mark setup failures, kept apart from 1, which means the restore itself
  // failed.
  if (!lab.Enter(0)) return 90;
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto cli = docker::NewDockerCli(repo);
  if (!cli) return 91;
  EtcdAPI api;
  api.name = "name=etcd0";
  api.imageRepo = repo;
  // The restore builds the reference from repo, image and version, giving the same name that was
  // pushed: repo + "/etcd:" + kVersion.
  api.image = "/etcd:";
  api.imageVersion = kVersion;
  api.etcdTLS = TLSFiles{cluster.cert(), cluster.key(), cluster.ca()};
  api.dockerCli = std::make_shared<docker::DockerAPI>(std::move(*cli));
  Status st = EtcdFullRestore(api, lab.addr(0));
  // The error and the captured log go to stderr, where the death test shows them on failure.
  if (!st) std::fprintf(stderr, "%s\n%s\n", st.error().text().c_str(), log.text().c_str());
  return st ? 0 : 1;
}

TEST(EtcdFullRestoreTest, RestoredDataDirectoryServesTheSnapshotsKeys) {
  DockerEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.StartupLog();
  Registry registry;
  ASSERT_TRUE(registry.ok()) << registry.StartupLog();
  const std::string repo = registry.address() + "/k8s";
  const std::string ref = repo + "/etcd:" + kVersion;
  auto imported = engine.Docker({"import", "--change", "WORKDIR /", BuildEtcdImageTar(engine.dir()), ref});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_EQ(engine.Docker({"push", ref}).status, 0);
  // After removal, the image is no longer held locally, so the restore must pull it from the
  // registry.
  ASSERT_EQ(engine.Docker({"rmi", ref}).status, 0);  // the restore must pull it

  // The engine's containers see scratch directories as /var/lib/etcd and /tmp, never the machine's.
  const std::string scratch = engine.dir() + "/node";
  for (const char* d : {"/var-upper", "/var-work", "/tmp/.kubeadm/etcd"}) fs::create_directories(scratch + d);
  // The daemon's pid is used to enter its mount namespace, where the overlay and bind mounts below
  // are made.
  std::ifstream pidfile(engine.dir() + "/docker.pid");
  std::string pid;
  pidfile >> pid;
  // The overlay sends every write under /var to var-upper. The stale file lets the test check that
  // the restore clears the old directory. The /tmp bind exposes the snapshot path to containers.
  ASSERT_EQ(testing::RunQuiet({"nsenter", "-t", pid, "-m", "--", "sh", "-c",
                               "mount -t overlay overlay -o lowerdir=/var,upperdir=" + scratch +
                                   "/var-upper,workdir=" + scratch + "/var-work /var && mkdir -p /var/lib/etcd && "
                                   "echo stale > /var/lib/etcd/stale && mount --bind " + scratch + "/tmp /tmp"}),
            0);

  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cluster.Etcdctl(0, {"put", "restored" + std::to_string(i), "v"}), 0);
  // Saved where containers see it as /tmp/.kubeadm/etcd/etcd-snap.db.
  ASSERT_EQ(cluster.Etcdctl(0, {"snapshot", "save", scratch + "/tmp/.kubeadm/etcd/etcd-snap.db"}), 0);
  // This key is written after the snapshot, so a correct restore must not have it.
  ASSERT_EQ(cluster.Etcdctl(0, {"put", "after-snapshot", "v"}), 0);

  testing::ScopedEnv docker_host("DOCKER_HOST", engine.host());
  // The restore runs in a forked child, whose exit code becomes the test's verdict.
  EXPECT_EXIT(std::_Exit(RestoreInHost(lab, cluster, repo)), ::testing::ExitedWithCode(0), "");

  // The restored data is read from the overlay's upper layer, where the container's writes to
  // /var/lib/etcd landed.
  const std::string restored = scratch + "/var-upper/lib/etcd";
  EXPECT_FALSE(fs::exists(restored + "/stale"));
  ASSERT_TRUE(fs::exists(restored + "/member")) << "restored data directory is missing";

  cluster.Stop(0);
  fs::remove_all(cluster.DataDir(0));
  fs::copy(restored, cluster.DataDir(0), fs::copy_options::recursive);
  // Restarting the member on a copy of the restored directory checks that the data is actually
  // usable.
  cluster.Restart(0);
  std::string out;
  ASSERT_EQ(cluster.Etcdctl(0, {"get", "--prefix", "restored", "--keys-only"}, &out), 0);
  for (int i = 0; i < 5; ++i) EXPECT_NE(out.find("restored" + std::to_string(i)), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(cluster.Etcdctl(0, {"get", "after-snapshot"}, &out), 0);
  // An empty reply means the key written after the snapshot is absent.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace corvane::etcd
