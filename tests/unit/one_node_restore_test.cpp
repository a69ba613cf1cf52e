// Single-node restore flows against the recording process seam, a recording SSH seam and a small fake
// Docker engine. Every run happens in a child whose /tmp, /etc, /var and /usr/local are scratch file
// systems, so the backup archives, the extraction directory and the node files never touch the host.
#include "recovery/one_node_restore.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/cluster_config.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_pull_engine.hpp"
#include "harness/fakes/background_process.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "recovery/master_archives.hpp"
#include "recovery/member_readd.hpp"
#include "recovery/restore_workspace.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeSpawn;

constexpr const char* kMe = "198.18.0.2";
constexpr const char* kPeer = "198.18.0.3";
constexpr const char* kThird = "198.18.0.4";
constexpr const char* kSupport = "/usr/local/share/kubeadm/corvane/";
constexpr const char* kRun = "/usr/local/share/kubeadm/run/kubeadm/";
constexpr const char* kCa = "-----BEGIN CERTIFICATE-----\ncluster ca\n-----END CERTIFICATE-----\n";
// md5 of kCa, as md5sum prints it.
std::string CaMd5() {
  auto r = exec::Run(10, "/bin/sh", {"-c", std::string("printf '%s' '") + kCa + "' | md5sum | cut -d' ' -f1"});
  return r.Stdout();
}

constexpr const char* kManifest =
    "    - --initial-cluster=etcd1=https://198.18.0.3:2380\n    - --initial-cluster-state=new\n    - --name=etcd1\n";
const std::string kClusterStr =
    "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380,etcd2=https://198.18.0.4:2380";

config::ClusterConfig Cluster() {
  config::ClusterConfig c;
  c.Nodes = {kMe, kPeer, kThird};
  c.MyIp = kMe;
  c.Image = "reg.test/k8s";
  c.ImageVersion = "v1.13.5";
  c.ApiBindPort = "6443";
  c.VipIp = "198.18.0.100";
  return c;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// Builds, with the real tar, the whole-backup archive /tmp/store/restore.tar holding one master's
// backup-<address>-1.tar with its two inner archives; returns its path.
std::string MakeBackup(const std::string& address, const std::string& member, const std::string& ca,
                       bool with_name = true) {
  const std::string work = "/tmp/build";
  if (with_name) WriteFile(work + "/kubeadm/etcdname", member + "\n");
  WriteFile(work + "/kubeadm/ha.yaml", "clusters: []\n");
  WriteFile(work + "/kubernetes/pki/ca.crt", ca);
  fs::create_directories("/tmp/store");
  const std::string node = work + "/backup-" + address + "-1.tar";
  for (const auto& argv : std::vector<std::vector<std::string>>{
           with_name ? std::vector<std::string>{"-C", work + "/kubeadm", "-cf", work + "/kubeadm-" + address + ".tar",
                                               "etcdname", "ha.yaml"}
                     : std::vector<std::string>{"-C", work + "/kubeadm", "-cf", work + "/kubeadm-" + address + ".tar",
                                               "ha.yaml"},
           {"-C", work + "/kubernetes", "-cf", work + "/kubernetes-" + address + ".tar", "pki"},
           {"-C", work, "-cf", node, "kubeadm-" + address + ".tar", "kubernetes-" + address + ".tar"},
           {"-C", work, "-cf", "/tmp/store/restore.tar", "backup-" + address + "-1.tar"}}) {
    exec::CmdResult r = exec::Run(30, "tar", argv);
    if (!r.ok()) return "";
  }
  return "/tmp/store/restore.tar";
}

// What one restore did: its result, console, local commands, remote commands and the manifest after it.
struct Report {
  bool child_ok = false;
  std::string result;  // "ok" or the error text
  std::string out;
  std::vector<std::string> commands;
  std::vector<std::string> remote;  // "address|command"
  std::vector<std::string> etcd_ops;
  std::vector<std::string> rejoins;  // "<viewpoint> <failed>" of each wait for the rebuilt member
  std::string manifest;
  std::string log;
  std::vector<std::string> left;  // what is under /tmp/.kubeadm afterwards, relative to it
  std::string work;               // the restore's own directory
};

// The answer the remote seam gives to one command, by prefix of the command; later entries win.
struct RemoteRule {
  std::string prefix;
  exec::RemoteOutput answer;
};

struct Scenario {
  config::ClusterConfig cluster = Cluster();
  std::string failed = kPeer;
  std::string member = "etcd1";
  std::string backup_ca = kCa;
  std::string live_ca = kCa;  // this machine's /etc/kubernetes/pki/ca.crt
  std::vector<RemoteRule> remote;
  Result<std::string> etcd_ops = kClusterStr;
  Status rejoin = Ok();  // what the wait for the rebuilt member ends with
  bool archive_has_name = true;  // the master's kubeadm archive holds its etcdname
  std::string stale_name;        // an etcdname an earlier restore left in /tmp/.kubeadm
  std::function<void(FakeSpawn&)> spawn;
  bool remote_locked = false;  // another restore holds the failed remote master's restore lock
};

// The failed remote master's restore directory, as the remote seam answers it.
constexpr const char* kRemoteDir = "/tmp/.kubeadm/restore-remote1/";

// A remote restore directory's session: records when it ends (which releases the lock there).
class Held final : public exec::RemoteSession {
 public:
  explicit Held(std::vector<std::string>& remote) : remote_(remote) {}
  ~Held() override { remote_.push_back("released"); }

 private:
  std::vector<std::string>& remote_;
};

// Runs the restore of the scenario in a scratch child and brings back what it did.
Report Restore(const Scenario& s) {
  char tmpl[] = "/tmp/corvane-onenode-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  Report rep;
  if (fd < 0) return rep;
  rep.child_ok = testing::InPrivateMounts("/tmp", [&] {
    for (const char* dir : {"/etc", "/var", "/usr/local"}) {
      if (::mount("tmpfs", dir, "tmpfs", 0, nullptr) != 0) return false;
    }
    json j;
    const std::string archive = MakeBackup(s.failed, s.member, s.backup_ca, s.archive_has_name);
    if (archive.empty()) return false;
    if (!s.stale_name.empty()) WriteFile("/tmp/.kubeadm/etcdname", s.stale_name + "\n");
    WriteFile("/etc/kubernetes/pki/ca.crt", s.live_ca);
    WriteFile("/etc/kubernetes/manifests/etcd.yaml", kManifest);
    {
      olog::ScopedConsoleCapture console;
      olog::ScopedLogCapture log;
      FakeSpawn fake;
      if (s.spawn) s.spawn(fake);
      std::vector<std::string> remote, ops, rejoins;
      exec::ScopedRemoteSeam seam(exec::RemoteSeam{
          .exec = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
            remote.push_back(std::string(address) + "|" + std::string(command));
            exec::RemoteOutput out;
            for (const RemoteRule& r : s.remote) {
              if (command.starts_with(r.prefix)) out = r.answer;
            }
            return out;
          },
          .copy =
              [&](const exec::SshConfig&, std::string_view address, const std::vector<exec::ConfFiles>& files) {
                for (const exec::ConfFiles& f : files) {
                  remote.push_back(fmt::format("{}|copy {}{} to {}{} {:o}", address, f.FromDir, f.FromFilename,
                                               f.ToDir, f.ToFilename, f.FileMode));
                }
                return Ok();
              },
          .start = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
            exec::RemoteStarted started;
            remote.push_back(std::string(address) + "|restore directory");
            if (s.remote_locked || command != RemoteWorkspaceCommand()) {
              started.output.Stderr = "another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n";
              started.output.error = Error("Process exited with status 1");
              return started;
            }
            started.output.Stdout = std::string(kRemoteDir) + "\n";
            started.session = std::make_unique<Held>(remote);
            return started;
          }});
      // As the restore command does: the lock and a directory of the restore's own, closed with the outcome.
      auto ws = RestoreWorkspace::Open();
      if (!ws) return false;
      // The failed master's files unpacked as the restore's check leaves them (this backup holds no other).
      auto backup = UnpackBackup(archive, ws->dir(), ArchivedSnapshot::kUnchecked);
      if (!backup || !UnpackMasters(*backup, {s.failed})) return false;
      Status st = oneNodeRestore(s.cluster, exec::SshConfig{}, *backup, kSupport, kRun, s.failed,
                                 [&](const std::string& name, const std::string& addr) -> Result<std::string> {
                                   ops.push_back(name + " " + addr);
                                   return s.etcd_ops;
                                 },
                                 [&](const std::string& viewpoint, const std::string& failed) {
                                   rejoins.push_back(viewpoint + " " + failed);
                                   return s.rejoin;
                                 });
      ws->Close(static_cast<bool>(st));
      j["work"] = ws->dir();
      j["result"] = st ? "ok" : st.error().text();
      j["out"] = console.out();
      j["commands"] = fake.commands_ran();
      j["remote"] = remote;
      j["ops"] = ops;
      j["rejoins"] = rejoins;
      j["log"] = log.text();
    }
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/tmp/.kubeadm", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      left.push_back(fs::relative(it->path(), "/tmp/.kubeadm").string());
    }
    std::sort(left.begin(), left.end());
    j["left"] = left;
    std::ifstream in("/etc/kubernetes/manifests/etcd.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    j["manifest"] = ss.str();
    const std::string text = j.dump();
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  ::close(fd);
  fs::remove(tmpl);
  if (!rep.child_ok) return rep;
  json j = json::parse(ss.str());
  rep.result = j["result"];
  rep.work = j["work"];
  rep.out = j["out"];
  rep.commands = j["commands"].get<std::vector<std::string>>();
  rep.remote = j["remote"].get<std::vector<std::string>>();
  rep.etcd_ops = j["ops"].get<std::vector<std::string>>();
  rep.rejoins = j["rejoins"].get<std::vector<std::string>>();
  rep.manifest = j["manifest"];
  rep.log = j["log"];
  rep.left = j["left"].get<std::vector<std::string>>();
  return rep;
}

exec::RemoteOutput Failed(std::string text, std::string out = "", std::string err = "") {
  return exec::RemoteOutput{.Stdout = std::move(out), .Stderr = std::move(err), .error = Error(std::move(text))};
}

class OneNodeRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
};

TEST_F(OneNodeRestoreTest, RemoteMasterIsRebuiltStepByStep) {
  struct Case {
    std::string what;
    std::string load_balancer;
    std::string kproxy;
    std::string dry_run;
    bool keepalived;
  } cases[] = {
      {"keepalived", "", "", "/usr/bin/corvane dry-run ha-master --port=6443 --assume=yes  --keepalived=198.18.0.3", true},
      {"load balancer", "198.18.0.50", "", "/usr/bin/corvane dry-run ha-master --port=6443 --assume=yes  ", false},
      {"ipvs", "", "ipvs", "/usr/bin/corvane dry-run ha-master --port=6443 --assume=yes ipvs --keepalived=198.18.0.3",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    s.cluster.LoadBalancer = c.load_balancer;
    s.cluster.KproxyMode = c.kproxy;
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "ok") << r.log;
    const std::string at = std::string(kPeer) + ":22|";
    std::vector<std::string> want = {
        at + "restore directory",
        at + "copy " + r.work + "backup-198.18.0.3-1.tar to " + kRemoteDir + "backup-198.18.0.3-1.tar 600",
        at + "/usr/bin/corvane down --skip",
        at + kSupport + "extract.sh " + kRemoteDir + "backup-198.18.0.3-1.tar",
        at + "/usr/bin/corvane docker trypull reg.test/k8s /kube-proxy:v1.13.5",
        at + "/usr/bin/corvane fixEtcdYaml " + kClusterStr + " 3",
        at + c.dry_run,
    };
    if (c.keepalived) want.push_back(at + "/usr/bin/corvane -k");
    want.push_back(at + kSupport + "restore.sh");
    // Once the member rejoined, nothing of the backup stays there and the lock there is let go.
    want.push_back(at + "rm -rf -- " + kRemoteDir);
    want.push_back("released");
    EXPECT_EQ(r.remote, want);
    EXPECT_EQ(r.etcd_ops, std::vector<std::string>{"etcd1 198.18.0.3"});
    // Success only once the rebuilt member has joined, as this machine's member sees it.
    EXPECT_EQ(r.rejoins, std::vector<std::string>{"127.0.0.1:2379 198.18.0.3"});
    // Nothing runs on this machine itself.
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    const std::string md5 = CaMd5();
    EXPECT_EQ(r.out, "file to be restored from: " + r.work + "backup-198.18.0.3-1.tar\nMD5SUM: " + md5 +
                         "\n(CALC) MD5SUM: " + md5 + "\n(CALC) MD5SUM BACKUP: " + md5 +
                         "\nremote restore\nfixing etcd manifests ...\nrestarting docker, kubelet at node 198.18.0.3 ... "
                         "(this will take a while - please be patient)\n");
  }
}

// The description as the restore reads it, with its image location written with a trailing slash:
// the failed master pulls "<location>/kube-proxy:<version>", one slash between them, and is rebuilt.
TEST_F(OneNodeRestoreTest, AnImageLocationWithATrailingSlashRestoresTheMaster) {
  const std::string dir = ::testing::TempDir() + "/ha-slash";
  WriteFile(dir + "/ha.yaml",
            "clusters:\n- nodes: [198.18.0.2, 198.18.0.3, 198.18.0.4]\n  vip: 198.18.0.100\n"
            "  image: reg.test/k8s/\n  k8sversion: v1.13.5\n");
  auto read = config::ReadHaConfigYaml(dir + "/ha.yaml");
  ASSERT_TRUE(read) << read.error().text();
  Scenario s;
  s.cluster = *read;
  s.cluster.MyIp = kMe;  // the machine running the restore, which no interface of this one holds
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result, "ok") << r.log;
  EXPECT_NE(std::find(r.remote.begin(), r.remote.end(),
                      std::string(kPeer) + ":22|/usr/bin/corvane docker trypull reg.test/k8s /kube-proxy:v1.13.5"),
            r.remote.end())
      << utils::Join(r.remote, "\n");
  fs::remove_all(dir);
}

TEST_F(OneNodeRestoreTest, ValuesOutsideTheSafeSetReachTheRemoteShellQuoted) {
  Scenario s;
  s.cluster.Image = "reg.test/k8s;touch /x";
  s.cluster.ApiBindPort = "6443 $(id)";
  s.etcd_ops = std::string("etcd0=https://198.18.0.2:2380,`id`=x");
  s.remote = {{"/usr/bin/corvane dry-run", Failed("exit status 1")}};
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result, "exit status 1");
  const std::string at = std::string(kPeer) + ":22|";
  ASSERT_EQ(r.remote.size(), 8u) << utils::Join(r.remote, "\n");
  EXPECT_EQ(r.remote[4], at + "/usr/bin/corvane docker trypull 'reg.test/k8s;touch /x' /kube-proxy:v1.13.5");
  EXPECT_EQ(r.remote[5], at + "/usr/bin/corvane fixEtcdYaml 'etcd0=https://198.18.0.2:2380,`id`=x' 3");
  EXPECT_EQ(r.remote[6], at + "/usr/bin/corvane dry-run ha-master --port='6443 $(id)' --assume=yes  --keepalived=198.18.0.3");
  EXPECT_EQ(r.remote[7], "released");
  EXPECT_NE(r.log.find("remote restore.sh failed: "), std::string::npos) << r.log;
}

TEST_F(OneNodeRestoreTest, BackupOfAnotherClusterIsRefusedBeforeTheFailedMasterIsTouched) {
  for (const std::string failed : {kPeer, kMe}) {
    SCOPED_TRACE(failed);
    Scenario s;
    s.failed = failed;
    s.backup_ca = "another cluster's CA\n";
    s.remote = {{"md5sum", {.Stdout = CaMd5() + "  /etc/kubernetes/pki/ca.crt\n"}}};
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "MD5SUM of ca.crt from backup file is different");
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    EXPECT_TRUE(r.etcd_ops.empty());
    // The only remote call is the reference checksum from the first other master, for a local failure.
    if (failed == kMe) {
      EXPECT_EQ(r.remote, std::vector<std::string>{std::string(kPeer) + ":22|md5sum /etc/kubernetes/pki/ca.crt"});
      EXPECT_NE(r.out.find("MD5SUM: " + CaMd5() + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
    }
    EXPECT_EQ(r.manifest, kManifest);
  }
}

// An empty member name would vanish from "restoreEtcd <name> <address>" and shift the address into its
// place; it is refused before the failed master is torn down, wherever it is.
TEST_F(OneNodeRestoreTest, AnEmptyMemberNameIsRefusedBeforeAnythingIsTornDown) {
  for (const std::string failed : {kMe, kPeer}) {
    SCOPED_TRACE(failed);
    Scenario s;
    s.failed = failed;
    s.member = " ";
    s.remote = {{"md5sum", {.Stdout = CaMd5() + "  /etc/kubernetes/pki/ca.crt\n"}}};
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "the etcd member name in " + r.work + "backup-" + failed + "-1.tar is empty");
    EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
    EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
    EXPECT_TRUE(r.etcd_ops.empty());
    EXPECT_EQ(r.manifest, kManifest);
  }
}

// The membership step itself refuses an empty name or address: an empty address would match the first
// member's peer URL and remove that member.
TEST_F(OneNodeRestoreTest, MembershipStepRefusesEmptyValues) {
  struct Case {
    std::string name;
    std::string addr;
  } cases[] = {{"", "198.18.0.3"}, {"etcd1", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.addr);
    const bool ok = testing::InPrivateMounts("/etc", [&] {
      olog::ScopedLogCapture log;
      auto cluster = OneNodeEtcdOps(c.name, c.addr);
      EXPECT_FALSE(cluster);
      if (cluster) return true;
      EXPECT_EQ(cluster.error().text(), "restoreEtcd needs a member name and an address, got [" + c.name + "] [" +
                                            c.addr + "]");
      return !::testing::Test::HasFailure();
    });
    EXPECT_TRUE(ok);
  }
}

TEST_F(OneNodeRestoreTest, RemotePullFailureStopsBeforeTheMemberIsTouched) {
  Scenario s;
  s.remote = {{"/usr/bin/corvane docker trypull", Failed("Process exited with status 1")}};
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result,
            "Pulling kube-proxy:v1.13.5 image failed\nPlease check manually whether docker can pull image or `docker "
            "login reg.test/k8s` requires on node 198.18.0.3\n\nProcess exited with status 1");
  EXPECT_TRUE(r.etcd_ops.empty());
  EXPECT_EQ(r.remote.size(), 6u);
  EXPECT_NE(r.log.find("docker trypull reg.test/k8s Process exited with status 1"), std::string::npos) << r.log;
}

TEST_F(OneNodeRestoreTest, FailingRemoteStepsStopTheRestoreWithTheirOwnError) {
  struct Case {
    std::string prefix;
    std::size_t calls;
    std::string log;
  } cases[] = {
      // The restore directory and the node archive sent there come first; the session ends last.
      {"/usr/bin/corvane down --skip", 4, "remote kubeadm down error  out err 198.18.0.3:22 boom"},
      {std::string(kSupport) + "extract.sh", 5, "extract.sh error  out err boom"},
      {"/usr/bin/corvane fixEtcdYaml", 7, "remote fixEtcdYaml failed:  out err boom"},
      {"/usr/bin/corvane -k", 9, "remote keepalived failed:  out err 198.18.0.3:22 boom"},
      {std::string(kSupport) + "restore.sh", 10, "remote restore.sh failed:  out err boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Scenario s;
    s.remote = {{c.prefix, Failed("boom", "out", "err")}};
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "boom");
    EXPECT_EQ(r.remote.size(), c.calls);
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    EXPECT_TRUE(r.rejoins.empty());
    // What was unpacked there stays, for root only, and the line says where.
    EXPECT_NE(r.out.find(std::string("the files unpacked for this restore are kept in 198.18.0.3:") + kRemoteDir +
                         " (for root only)\n"),
              std::string::npos)
        << r.out;
  }
  {
    // Every step went through, but the rebuilt member never joined (it founded a cluster of its own):
    // the restore fails with the wait's error instead of reporting success.
    Scenario joinless;
    joinless.rejoin = Fail("the etcd member of 198.18.0.3 did not join the cluster within 300 seconds: x");
    Report r = Restore(joinless);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "the etcd member of 198.18.0.3 did not join the cluster within 300 seconds: x");
    EXPECT_EQ(r.rejoins.size(), 1u);
  }
  Scenario s;
  s.etcd_ops = std::unexpected(Error("etcdserver: unhealthy cluster"));
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result, "etcdserver: unhealthy cluster");
  EXPECT_EQ(r.remote.size(), 6u);
  EXPECT_NE(r.log.find("OneNodeEtcdOps fail etcdserver: unhealthy cluster"), std::string::npos) << r.log;
}


// Another restore running on the failed master stops this one before anything there is torn down.
TEST_F(OneNodeRestoreTest, AFailedMasterWhereAnotherRestoreRunsIsNotTouched) {
  Scenario s;
  s.remote_locked = true;
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result, "198.18.0.3: another restore is running on this node: /tmp/.kubeadm/restore.lock is locked");
  EXPECT_EQ(r.remote, std::vector<std::string>{std::string(kPeer) + ":22|restore directory"});
  EXPECT_TRUE(r.etcd_ops.empty());
}

void Unit(FakeSpawn& fake, std::string_view unit) {
  fake.On("systemctl show --no-pager " + std::string(unit) + " ",
          FakeAnswer{.out = "ActiveState=active\nUnitFileState=enabled\nLoadState=loaded\nSubState=running\n"});
}

// A node whose checks pass and whose extract.sh puts the manifest back.
void HealthyNode(FakeSpawn& fake) {
  Unit(fake, "firewalld");
  Unit(fake, "docker");
  fake.On("firewall-cmd --query", FakeAnswer{.out = "yes"});
  fake.On("getenforce", FakeAnswer{.out = "Permissive"});
  fake.On(std::string("/bin/sh ") + kSupport + "extract.sh", [](const std::string&) {
    WriteFile("/etc/kubernetes/manifests/etcd.yaml", kManifest);
    return FakeAnswer{};
  });
}

std::vector<std::string> Without(const std::vector<std::string>& commands, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& c : commands) {
    bool keep = true;
    for (const std::string& p : prefixes) keep = keep && !c.starts_with(p);
    if (keep) out.push_back(c);
  }
  return out;
}

TEST_F(OneNodeRestoreTest, LocalMasterTakesTheClusterStringFromTheLastCompleteLine) {
  testing::FakePullEngine engine;
  testing::ScopedEnv host("DOCKER_HOST", engine.host());
  testing::ScopedEnv config("DOCKER_CONFIG", "/tmp/no-docker-config");
  Scenario s;
  s.failed = kMe;
  s.member = "etcd0";
  s.cluster.LoadBalancer = "198.18.0.50";
  s.remote = {{"md5sum", {.Stdout = CaMd5() + "  /etc/kubernetes/pki/ca.crt\n"}},
              {"/usr/bin/corvane restoreEtcd",
               {.Stdout = "[INFO] 198.18.0.2 removed\n[INFO] 198.18.0.2 added\netcd1=https://198.18.0.3:2380,"
                          "etcd0=https://198.18.0.2:2380\n"}}};
  s.spawn = HealthyNode;
  Report r = Restore(s);
  ASSERT_TRUE(r.child_ok);
  EXPECT_EQ(r.result, "ok") << r.log;
  const std::string at = std::string(kPeer) + ":22|";
  EXPECT_EQ(r.remote, (std::vector<std::string>{at + "md5sum /etc/kubernetes/pki/ca.crt",
                                                at + "/usr/bin/corvane restoreEtcd etcd0 198.18.0.2"}));
  EXPECT_TRUE(r.etcd_ops.empty());
  // This machine's member is the rebuilt one: the first other master's member says whether it joined.
  EXPECT_EQ(r.rejoins, std::vector<std::string>{"198.18.0.3:2379 198.18.0.2"});
  // Two entries for three masters: appended to the manifest's own value.
  EXPECT_EQ(r.manifest,
            "    - --initial-cluster=etcd1=https://198.18.0.3:2380,etcd1=https://198.18.0.3:2380,"
            "etcd0=https://198.18.0.2:2380\n    - --initial-cluster-state=existing\n    - --name=etcd1\n");
  // The steps of this machine, in order, with the node checks in between left out.
  ASSERT_FALSE(r.commands.empty());
  EXPECT_EQ(r.commands.front(), "kubeadm reset --force");
  const std::vector<std::string> steps =
      Without(r.commands, {"systemctl", "firewall-cmd", "getenforce", "lsmod", "sysctl", "/sbin/", "iptables",
                           "modprobe", "kubeadm reset"});
  EXPECT_EQ(steps, (std::vector<std::string>{std::string("/bin/sh ") + kSupport + "extract.sh " + r.work + "backup-198.18.0.2-1.tar",
                                             std::string("/bin/sh ") + kSupport + "envcheck.sh ",
                                             std::string("/bin/sh ") + kSupport + "restore.sh"}));
  const std::string md5 = CaMd5();
  EXPECT_NE(r.out.find("(CALC) MD5SUM BACKUP: " + md5 + "\nlocal restore\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n/usr/bin/corvane restoreEtcd etcd0 198.18.0.2\n[INFO] Successfully validated"),
            std::string::npos)
      << r.out;
  // The engine client checks its registry first; the kube-proxy image is the pull the restore asked for.
  ASSERT_FALSE(engine.pulls().empty());
  EXPECT_EQ(engine.pulls().back(), "reg.test/k8s/kube-proxy:v1.13.5");
  EXPECT_TRUE(r.out.ends_with("restarting docker, kubelet now ... (this will take a while - please be patient)\n"))
      << r.out;
}

TEST_F(OneNodeRestoreTest, LocalMasterWithoutAClusterStringStopsBeforeTheManifest) {
  testing::FakePullEngine engine;
  testing::ScopedEnv host("DOCKER_HOST", engine.host());
  testing::ScopedEnv config("DOCKER_CONFIG", "/tmp/no-docker-config");
  for (const std::string answer : {"", "[INFO] 198.18.0.2 removed\n[INFO] 198.18.0.2 added\n\n", "etcd0=x"}) {
    SCOPED_TRACE(utils::Quote(answer));
    Scenario s;
    s.failed = kMe;
    s.member = "etcd0";
    s.cluster.LoadBalancer = "198.18.0.50";
    s.remote = {{"md5sum", {.Stdout = CaMd5() + "  /etc/kubernetes/pki/ca.crt\n"}},
                {"/usr/bin/corvane restoreEtcd", {.Stdout = answer}}};
    s.spawn = HealthyNode;
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "no cluster string in the output of restoreEtcd on 198.18.0.3");
    EXPECT_EQ(r.manifest, kManifest);
    EXPECT_EQ(r.commands.back(), std::string("/bin/sh ") + kSupport + "extract.sh " + r.work + "backup-198.18.0.2-1.tar");
  }
}

TEST_F(OneNodeRestoreTest, LastCompleteLine) {
  struct Case {
    std::string out;
    std::string want;  // empty: an error
  } cases[] = {
      {"a=1\n", "a=1"},
      {"[INFO] x removed\n[INFO] x added\na=1,b=2\n", "a=1,b=2"},
      {"a=1\nb=2", "a=1"},
      {"a=1", ""},
      {"", ""},
      {"a=1\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.out));
    auto line = lastCompleteLine(c.out, "n");
    if (c.want.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().text(), "no cluster string in the output of restoreEtcd on n");
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, c.want);
    }
  }
}

// Each restore unpacks into a directory of its own: what an earlier one left is never read as this one's,
// and once a restore succeeded nothing of the master's files is left unpacked; a failed one keeps them,
// for root only, and says where.
TEST_F(OneNodeRestoreTest, UnpacksIntoAFreshDirectoryRemovedOnceRestored) {
  {
    Scenario s;
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_EQ(r.result, "ok") << r.log;
    EXPECT_TRUE(r.left.empty()) << utils::Join(r.left, " ");
  }
  {
    // The master's archive lacks its member name; an earlier restore's is still there.
    Scenario s;
    s.archive_has_name = false;
    s.stale_name = "etcd-of-another-restore";
    Report r = Restore(s);
    ASSERT_TRUE(r.child_ok);
    EXPECT_NE(r.result.find("etcdname"), std::string::npos) << r.result;
    EXPECT_NE(r.log.find("ReadFile error /tmp/.kubeadm/restore-"), std::string::npos) << r.log;
    EXPECT_TRUE(r.remote.empty()) << utils::Join(r.remote, "\n");
    EXPECT_NE(r.out.find("the files unpacked for this restore are kept in /tmp/.kubeadm/restore-"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace corvane::recovery
