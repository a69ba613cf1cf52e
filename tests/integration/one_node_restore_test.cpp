// Single-node restore pieces end to end: the installed backup and extraction scripts round-tripping a
// node's files through the archive layout restore reads, the hidden fixEtcdYaml word on a manifest, and
// the hidden restoreEtcd word against real etcd members.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/background_process.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/sandbox.hpp"
#include "recovery/master_archives.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

using corvane::testing::Slurp;

namespace fs = std::filesystem;
using testing::EtcdCluster;
using testing::NetworkLab;
using testing::Sandbox;

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/share/corvane/";
constexpr const char* kRunDir = "/usr/local/share/kubeadm/run/kubeadm/";

// The node files a backup must bring back, with their content.
const std::vector<std::pair<std::string, std::string>> kNodeFiles = {
    {"/etc/kubernetes/pki/ca.crt", "-----BEGIN CERTIFICATE-----\ncluster ca\n-----END CERTIFICATE-----\n"},
    {"/etc/kubernetes/pki/etcd/server.key", "etcd key\n"},
    {"/etc/kubernetes/admin.conf", "apiVersion: v1\nkind: Config\n"},
    {"/etc/kubernetes/manifests/etcd.yaml",
     "spec:\n  containers:\n  - command:\n    - etcd\n    - --name=etcd1\n    - --initial-cluster-state=new\n"},
    // This machine's address is the second node; the first is another master.
    {std::string(kRunDir) + "ha.yaml",
     "clusters:\n- name: test\n  vip: \"198.18.0.100\"\n  nodes: [\"198.18.0.99\", \"127.0.0.1\"]\n"},
    {std::string(kRunDir) + "keepalived-127.0.0.1", "vrrp_instance VI_1 {\n}\n"},
    {std::string(kRunDir) + "etcd-clusters", "etcd0=https://198.18.0.99:2380,etcd1=https://127.0.0.1:2380"},
};

TEST(BackupScriptsTest, BackupAndExtractionRoundTripThroughTheRestoreLayout) {
  Sandbox box;
  for (const auto& [path, content] : kNodeFiles) box.WriteFile(path, content);
  box.WriteFile("/var/lib/etcd/etcd-snap.db", std::string("snapshot\0bytes\n", 15));

  testing::RunResult backup = box.RunCommand({"/bin/sh", kScripts + "backup.sh", "/var/backups/fulldir-1", "127.0.0.1"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_TRUE(backup.out.starts_with("/var/backups/fulldir-1/backup-127.0.0.1-")) << backup.out;
  testing::RunResult pack = box.RunCommand({"/bin/sh", kScripts + "etcd-backup.sh", "/var/backups/fulldir-1"});
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  EXPECT_EQ(pack.out, "/var/backups/fulldir-1.tar.part\n");
  // The snapshot (0644 where it lies) is packed as etcd/etcd-snap.db, readable by root only.
  testing::RunResult listed = box.RunCommand({"tar", "-tvf", "/var/backups/fulldir-1.tar.part", "etcd/etcd-snap.db"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("-rw------- ")) << listed.out;
  EXPECT_TRUE(listed.out.ends_with(" etcd/etcd-snap.db\n")) << listed.out;
  // The backup command gives the archive its name once it has passed the check.
  EXPECT_FALSE(fs::exists(box.HostPath("/var/backups/fulldir-1.tar")));
  fs::rename(box.HostPath("/var/backups/fulldir-1.tar.part"), box.HostPath("/var/backups/fulldir-1.tar"));

  // Wipe the node.
  for (const char* dir : {"/etc/kubernetes", "/usr/local/share/kubeadm/run", "/var/lib/etcd", "/tmp/.kubeadm"}) {
    box.Remove(dir);
  }
  box.Remove("/var/backups/fulldir-1");

  // The archive as restore reads it: the node's archive by address, its two inner archives, the name.
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // Unpacked where the restore would, a directory of its own, here one the node's scripts can read.
  const std::string unpacked = box.MakeDirectory("/var/backups/unpacked", 0700) + "/";
  auto unpackedBackup =
      UnpackBackup(box.HostPath("/var/backups/fulldir-1.tar"), unpacked, ArchivedSnapshot::kUnchecked);
  ASSERT_TRUE(unpackedBackup) << unpackedBackup.error().text();
  ASSERT_TRUE(RequireMasters(*unpackedBackup, {"127.0.0.1"}, ArchivedSnapshot::kUnchecked));
  ASSERT_TRUE(UnpackMasters(*unpackedBackup, {"127.0.0.1"}));
  const std::string inner = MasterDir(*unpackedBackup, "127.0.0.1");
  EXPECT_EQ(utils::TrimSpace(Slurp(inner + "/kubeadm/etcdname")), "etcd1");
  EXPECT_EQ(Slurp(inner + "/kubeadm/ha.yaml"), kNodeFiles[4].second);
  EXPECT_EQ(Slurp(inner + "/kubernetes/pki/ca.crt"), kNodeFiles[0].second);

  // The scripts put the node's files and the snapshot back.
  const std::string nodeArchive =
      "/var/backups/unpacked/" + fs::path(unpackedBackup->nodeArchives.at("127.0.0.1")).filename().string();
  testing::RunResult extract = box.RunCommand({"/bin/sh", kScripts + "extract.sh", nodeArchive});
  ASSERT_EQ(extract.status, 0) << extract.out << extract.err;
  for (const auto& [path, content] : kNodeFiles) EXPECT_EQ(box.ReadFile(path), content) << path;
  testing::RunResult snap = box.RunCommand({"/bin/sh", kScripts + "etcd-extract.sh", "/var/backups/fulldir-1.tar"});
  ASSERT_EQ(snap.status, 0) << snap.out << snap.err;
  EXPECT_EQ(box.ReadFile("/tmp/.kubeadm/etcd/etcd-snap.db"), std::string("snapshot\0bytes\n", 15));
  EXPECT_EQ(fs::status(box.HostPath("/tmp/.kubeadm")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The node's address is the script's second argument, as corvane resolved it: the run directory's
// description is not read for it (here it lists another node only), and a word that cannot name the
// archives, or none, is refused before anything is written.
TEST(BackupScriptsTest, TheArchiveIsNamedAfterTheGivenAddressOnly) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string manifest;
    std::string err;  // empty: the backup is made
  } cases[] = {
      {"address given", {"/var/backups/b", "198.18.0.7"}, "    - --name=etcd1\n", ""},
      {"no address", {"/var/backups/b"}, "    - --name=etcd1\n", "backup.sh: usage: backup.sh DIR ADDRESS"},
      {"empty address", {"/var/backups/b", ""}, "    - --name=etcd1\n", "usage: backup.sh DIR ADDRESS"},
      {"extra word", {"/var/backups/b", "198.18.0.7", "x"}, "    - --name=etcd1\n", "usage: backup.sh DIR ADDRESS"},
      {"address with a dash", {"/var/backups/b", "198.18.0.7-1"}, "    - --name=etcd1\n", "is not an address"},
      {"address with a slash", {"/var/backups/b", "../x"}, "    - --name=etcd1\n", "is not an address"},
      {"no member name", {"/var/backups/b", "198.18.0.7"}, "    - etcd\n", "no --name= argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.WriteFile(std::string(kRunDir) + "ha.yaml", "clusters:\n- nodes: [\"198.18.0.99\"]\n");
    box.WriteFile("/etc/kubernetes/manifests/etcd.yaml", c.manifest);
    std::vector<std::string> command = {"/bin/sh", kScripts + "backup.sh"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    testing::RunResult r = box.RunCommand(command);
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("/var/backups/b/backup-198.18.0.7-")) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(box.Exists("/var/backups/b"));
  }
}

TEST(FixEtcdYamlTest, CommandRewritesTheManifestOrRefusesABadCount) {
  const std::string manifest =
      "    - --initial-cluster=etcd1=https://198.18.0.3:2380\n    - --initial-cluster-state=new\n    - --name=etcd1\n";
  const std::string two = "etcd0=https://198.18.0.2:2380,etcd2=https://198.18.0.4:2380";
  {
    Sandbox box;
    box.WriteFile("/etc/kubernetes/manifests/etcd.yaml", manifest, 0600);
    testing::RunResult r = box.Run({"fixEtcdYaml", two, "3"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(box.ReadFile("/etc/kubernetes/manifests/etcd.yaml"),
              "    - --initial-cluster=etcd1=https://198.18.0.3:2380," + two +
                  "\n    - --initial-cluster-state=existing\n    - --name=etcd1\n");
  }
  for (const char* bad : {"three", "-1", "3x"}) {
    SCOPED_TRACE(bad);
    Sandbox box;
    box.WriteFile("/etc/kubernetes/manifests/etcd.yaml", manifest, 0600);
    testing::RunResult r = box.Run({"fixEtcdYaml", two, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[ERROR] invalid number of masters \"" + std::string(bad) + "\""), std::string::npos) << r.out;
    EXPECT_EQ(box.ReadFile("/etc/kubernetes/manifests/etcd.yaml"), manifest);
  }
  Sandbox missing;
  testing::RunResult r = missing.Run({"fixEtcdYaml", two, "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] open /etc/kubernetes/manifests/etcd.yaml: No such file or directory"),
            std::string::npos)
      << r.out;
}

// A Docker engine stand-in listening on 127.0.0.1 inside one lab host, accepting every pull: the etcd
// handle checks access to the member's image registry through the engine before any etcd call.
class EngineInHost {
 public:
  EngineInHost(const NetworkLab& lab, int k) {
    server_.Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("API-Version", "1.39");
      res.set_content("OK", "text/plain");
    });
    server_.Post(R"(/v1\.39/images/create)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"Image is up to date\"}\n", "application/json");
    });
    thread_ = std::thread([this, &lab, k] {
      if (!lab.Enter(k)) return;
      port_ = server_.bind_to_any_port("127.0.0.1");
      server_.listen_after_bind();
    });
    testing::Eventually([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~EngineInHost() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::atomic<int> port_{0};
  std::thread thread_;
};

class RestoreEtcdTest : public ::testing::TestWithParam<testing::EtcdServer> {};

TEST_P(RestoreEtcdTest, HealthyMemberReAddsTheFailedOneAndPrintsTheClusterString) {
  NetworkLab lab(3);
  EtcdCluster cluster(lab, 3, GetParam());
  cluster.Stop(2);

  // Master 0 as the product finds itself: its etcd manifest and TLS files at their fixed places.
  Sandbox box;
  box.WriteFile("/etc/kubernetes/manifests/etcd.yaml",
                "spec:\n  containers:\n  - command:\n    - etcd\n    - --name=etcd0\n"
                "    image: reg.test/k8s/etcd:3.4.3\n");
  box.WriteFile("/etc/kubernetes/pki/etcd/server.crt", Slurp(cluster.cert()));
  box.WriteFile("/etc/kubernetes/pki/etcd/server.key", Slurp(cluster.key()), 0600);
  box.WriteFile("/etc/kubernetes/pki/etcd/ca.crt", Slurp(cluster.ca()));

  EngineInHost engine(lab, 0);
  testing::RunResult r = box.RunCommand(lab.InHost(0, {CORVANE_BINARY, "restoreEtcd", "etcd2", lab.addr(2)}),
                                        {.env = {{"DOCKER_HOST", engine.host()}, {"DOCKER_CONFIG", "/tmp/no-config"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = utils::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[lines.size() - 4], "[INFO] " + lab.addr(2) + " removed");
  EXPECT_EQ(lines[lines.size() - 3], "[INFO] " + lab.addr(2) + " added");
  // The cluster string is taken before the member is replaced: all three members.
  std::vector<std::string> peers = utils::Split(lines[lines.size() - 2], ",");
  std::sort(peers.begin(), peers.end());
  std::vector<std::string> want;
  for (int k = 0; k < 3; ++k) want.push_back(EtcdCluster::Name(k) + "=https://" + lab.addr(k) + ":2380");
  EXPECT_EQ(peers, want) << r.out;

  std::string list;
  ASSERT_EQ(cluster.Etcdctl(0, {"member", "list"}, &list), 0);
  EXPECT_NE(list.find("unstarted"), std::string::npos) << list;
  EXPECT_NE(list.find("https://" + lab.addr(2) + ":2380"), std::string::npos) << list;
}

TEST(RestoreEtcdCommandTest, WithoutTheMemberFilesTheCommandFails) {
  Sandbox box;
  testing::RunResult r = box.Run({"restoreEtcd", "etcd2", "198.18.0.4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] file /etc/kubernetes/manifests/etcd.yaml doesn't exist"), std::string::npos) << r.out;
  EXPECT_NE(box.ReadFile("/var/log/corvane").find("NewEtcdAPI() failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, RestoreEtcdTest, ::testing::ValuesIn(testing::EtcdServers()),
                         [](const auto& info) {
                           std::string name = "etcd" + info.param.version;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace corvane::recovery
