// The backup/restore command words: their checks, and that a backup never unpacks anything over the
// node's files.
#include "recovery/dr_command.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etcd/etcdcli.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/fake_master_probes.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

TEST(HandleDRTest, WordChecks) {
  olog::SetColor(false);
  const std::string dir = testing::TempDir();
  const std::string runDir = dir + "/run/";
  fs::create_directories(runDir);
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string error;
  } cases[] = {
      {{"backup"}, "", "backup/restore <file or storage locations>"},
      {{"backup", dir + "/nowhere"}, "args:  [backup " + dir + "/nowhere]\n",
       "directory or file doesn't exist [stat " + dir + "/nowhere: No such file or directory]"},
      // No description on this node: a backup stops at the read, without unpacking the location.
      {{"backup", dir}, "args:  [backup " + dir + "]\nReading configuration file " + runDir + "ha.yaml ...\n",
       "stat " + runDir + "ha.yaml: No such file or directory"},
      // A number of backups to keep that is not one is refused before anything is read.
      {{"backup", dir, "--keep=7", "--keep=seven"}, "args:  [backup " + dir + " --keep=7 --keep=seven]\n",
       "backup --keep=seven: not a number of archives (0 or more)"},
      {{"backup", dir, "--keep=-1"}, "args:  [backup " + dir + " --keep=-1]\n",
       "backup --keep=-1: not a number of archives (0 or more)"},
  };
  for (const Case& c : cases) {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    Status st = HandleDR(c.words, runDir, "/usr/local/share/kubeadm/corvane/", DrHooks{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(console.out(), c.out);
    EXPECT_TRUE(fake.commands_ran().empty());
  }
  fs::remove_all(dir);
}

TEST(HandleDRTest, RestoreExtraWordsAndRelativeLocation) {
  olog::SetColor(false);
  // In a child with a private /tmp: a restore takes its lock and directory under /tmp/.kubeadm.
  auto got = testing::RunIsolated({}, [] {
    const std::string dir = testing::TempDir();
    const std::string runDir = dir + "/run/";
    fs::create_directories(runDir);
    {
      std::ofstream(runDir + "ha.yaml") << "clusters:\n- nodes:\n  - 127.0.0.1\n  image_version: v1.13.5\n";
    }
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    struct Case {
      std::vector<std::string> words;
      std::string error;
    } cases[] = {
        {{"restore", "run", "-f"}, "Invalid extra args [-f] to restore"},
        {{"restore", "run", "--force", "x"}, "Restore  " + dir + "/run with binary /usr/bin/corvane\n"},
        {{"backup", "run"}, "Backup  " + dir + "/run\n"},
    };
    for (const Case& c : cases) {
      olog::ScopedConsoleCapture console;
      olog::ScopedLogCapture log;
      testing::FakeSpawn fake;
      DrHooks hooks;
      hooks.newEtcdAPI = []() -> Result<etcd::EtcdAPI> { return Fail("no etcd here"); };
      Status st = HandleDR(c.words, runDir, "/usr/local/share/kubeadm/corvane/", hooks);
      EXPECT_FALSE(st);
      if (st) continue;
      if (c.error.starts_with("Invalid")) {
        EXPECT_EQ(st.error().text(), c.error);
      } else {
        EXPECT_NE(console.out().find(c.error), std::string::npos) << console.out();
      }
    }
    fs::current_path(cwd);
    fs::remove_all(dir);
    return std::string(::testing::Test::HasFailure() ? "failed" : "ok");
  });
  EXPECT_EQ(got.value_or("child failed"), "ok");
}

// On a node without its description a restore unpacks the archive and runs the node's extraction script
// to get it back; an archive that cannot be whole (here: its snapshot is cut short) is refused before
// that, so nothing of it reaches the node.
TEST(HandleDRTest, RestoreWithoutDescriptionRefusesABrokenArchiveBeforeUnpackingIt) {
  olog::SetColor(false);
  auto got = testing::RunIsolated({}, [] {
    const std::string dir = "/tmp/dr";
    const std::string runDir = dir + "/run/";
    fs::create_directories(runDir);
    const std::string archive = dir + "/restore.tar";
    testing::BackupLayout layout = {.masters = {"127.0.0.1"}};
    layout.snapshot = testing::ValidSnapshot().substr(0, 600);
    if (!testing::MakeRestoreArchive(dir + "/work", archive, layout)) return std::string("no archive");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    testing::FakeSpawn fake;
    Status st = HandleDR({"restore", archive}, runDir, "/usr/local/share/kubeadm/corvane/", DrHooks{});
    std::string report = st ? "ok" : st.error().text();
    for (const std::string& cmd : fake.commands_ran()) report += "\nran: " + cmd;
    report += std::string("\nunpacked: ") + (fs::exists("/tmp/.kubeadm") && !fs::is_empty("/tmp/.kubeadm") ? "yes" : "no");
    return report;
  });
  EXPECT_EQ(got.value_or("child failed"),
            "etcd snapshot /tmp/dr/restore.tar:etcd/etcd-snap.db of 600 bytes is incomplete (no checksum at its "
            "end)\nunpacked: no");
}

// ---- A restore on a scratch node, through the command word ----

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/share/corvane/";
constexpr const char* kRunDir = "/usr/local/share/kubeadm/run/kubeadm/";
constexpr const char* kLock = "/tmp/.kubeadm/restore.lock";
constexpr const char* kBackups = "/var/backups";
const std::string kArchive = std::string(kBackups) + "/fulldir-1.tar";
// Another backup in the same folder, which nothing of a restore may touch.
const std::string kSibling = std::string(kBackups) + "/fulldir-2.tar";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every path below dir with the content of each file ("<rel>" for a directory, "<rel>=<content>" for a
// text file, "<rel>=<n> bytes" for another file, "<rel>-><target>" for a link), in name order; empty when dir is absent.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel);
    } else {
      const std::string content = Slurp(it->path().string());
      const bool text = std::all_of(content.begin(), content.end(),
                                    [](unsigned char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
      out.push_back(rel + "=" + (text ? content : std::to_string(content.size()) + " bytes"));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One restore run through the command word.
struct NodeRestore {
  std::vector<std::string> masters = {"127.0.0.1"};  // the first is this machine
  bool description_on_node = true;                   // this node still has its ha.yaml
  testing::BackupLayout layout;                       // masters and description filled in when empty
  std::vector<std::string> extra_words;
  std::string answer;
  std::vector<std::string> unhealthy;  // masters whose etcd member does not answer
  bool hold_lock = false;              // another process holds the restore lock meanwhile
};

// What it did.
struct NodeReport {
  bool child_ok = false;
  std::string result;  // "ok" or the error text
  std::string out;
  std::vector<std::string> commands;  // local commands and hooks, in order
  std::vector<std::string> remote;    // "address|command"
  std::vector<std::string> extract_dir;  // Tree("/tmp/.kubeadm") afterwards
  std::vector<std::string> backups;      // names in the backup folder afterwards
  std::string sibling;                   // the other backup's content afterwards
  bool node_files_unchanged = false;     // /etc/kubernetes and the run directory as before the restore
  std::string log;
};

std::string Description(const std::vector<std::string>& masters) {
  std::string nodes;
  for (const std::string& m : masters) nodes += (nodes.empty() ? "" : ", ") + ("\"" + m + "\"");
  return "clusters:\n- name: test\n  vip: \"198.18.0.100\"\n  nodes: [" + nodes +
         "]\n  private_key: /tmp/id_test\n  user: root\n  image_version: v1.13.5\n";
}

// Runs the scripts the restore runs locally for real (they unpack), and answers everything else as done.
void RealScripts(testing::FakeSpawn& fake, std::vector<std::string>& commands) {
  fake.On("", [&](const std::string& line) {
    commands.push_back(line);
    return testing::FakeAnswer{};
  });
  for (const char* script : {"extract.sh", "etcd-extract.sh"}) {
    fake.On("/bin/sh " + kScripts + script, [&](const std::string& line) {
      commands.push_back(line);
      testing::RunResult r = testing::RunToCompletion(utils::Split(line, " "));
      return testing::FakeAnswer{.out = r.out, .err = r.err, .exit_status = r.status};
    });
  }
}

NodeReport RestoreOnNode(NodeRestore s) {
  olog::SetColor(false);
  if (s.layout.masters.empty()) s.layout.masters = s.masters;
  if (s.layout.description == "clusters: []\n") s.layout.description = Description(s.masters);
  NodeReport rep;
  auto got = testing::RunIsolated({"/etc", "/usr/local", "/var"}, [&]() -> std::string {
    nlohmann::json j;
    Put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    testing::RunResult key =
        testing::RunToCompletion({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/tmp/id_test"});
    if (key.status != 0) return "setup: ssh-keygen " + std::to_string(key.status) + " " + key.out + key.err;
    fs::create_directories(kBackups);
    if (!testing::MakeRestoreArchive("/tmp/build", kArchive, s.layout)) return "setup: no archive";
    Put(kSibling, "the other backup\n");
    Put("/etc/kubernetes/admin.conf", "this node's own\n");
    if (s.description_on_node) Put(std::string(kRunDir) + "ha.yaml", Description(s.masters));
    const std::vector<std::string> etcBefore = Tree("/etc/kubernetes"), runBefore = Tree(kRunDir);

    // Holds the restore lock from another process for the whole run.
    pid_t holder = -1;
    int ready[2] = {-1, -1};
    if (s.hold_lock) {
      if (::pipe(ready) != 0) return "setup: pipe";
      holder = ::fork();
      if (holder == 0) {
        fs::create_directories("/tmp/.kubeadm");
        int fd = ::open(kLock, O_RDWR | O_CREAT, 0600);
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
      }
      char c = 0;
      if (::read(ready[0], &c, 1) != 1 || c != '1') return "setup: lock holder";
    }
    {
      olog::ScopedConsoleCapture console;
      olog::ScopedLogCapture log;
      std::vector<std::string> commands;
      testing::FakeSpawn fake;
      RealScripts(fake, commands);
      testing::FakeMasterProbes probes(s.unhealthy);
      exec::ScopedRemoteSeam seam(exec::RemoteSeam{.exec = probes.Exec(), .copy = nullptr});
      std::istringstream in(s.answer);
      DrHooks hooks;
      const bool localUnhealthy = std::find(s.unhealthy.begin(), s.unhealthy.end(), s.masters[0]) != s.unhealthy.end();
      hooks.newEtcdAPI = [localUnhealthy]() -> Result<etcd::EtcdAPI> {
        if (localUnhealthy) return Fail("file /etc/kubernetes/manifests/etcd.yaml doesn't exist");
        return Fail("no member here");
      };
      hooks.cleanUp = [&] {
        commands.push_back("cleanUp");
        return Ok();
      };
      hooks.etcdFullRestore = [&](const std::string& addr, const std::string& snapshot) {
        // The snapshot is there, in the restore's own directory, when the data directory is rebuilt.
        commands.push_back("etcdFullRestore " + addr + (fs::is_regular_file(snapshot) ? " with " : " without ") +
                           "the snapshot");
        return Ok();
      };
      hooks.runCheck = [](std::string_view, std::string_view, const checks::SystemFeature&, bool, bool) { return 0; };
      hooks.keepAlived = [](std::string_view) { return Ok(); };
      hooks.oneNodeRestore = [&](const config::ClusterConfig&, const exec::SshConfig&, const UnpackedBackup&,
                                 std::string_view, std::string_view, const std::string& failed) {
        commands.push_back("oneNodeRestore " + failed);
        return Ok();
      };
      hooks.in = &in;
      std::vector<std::string> words = {"restore", kArchive};
      words.insert(words.end(), s.extra_words.begin(), s.extra_words.end());
      Status st = HandleDR(words, kRunDir, kScripts, hooks);
      j["result"] = st ? "ok" : st.error().text();
      j["out"] = console.out();
      j["commands"] = commands;
      j["remote"] = probes.commands();
      j["log"] = log.text();
    }
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    j["extract_dir"] = Tree("/tmp/.kubeadm");
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(kBackups)) backups.push_back(e.path().filename().string());
    std::sort(backups.begin(), backups.end());
    j["backups"] = backups;
    j["sibling"] = Slurp(kSibling);
    j["unchanged"] = Tree("/etc/kubernetes") == etcBefore && Tree(kRunDir) == runBefore;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  if (!got) return rep;
  if (!got->starts_with("{")) {
    rep.result = *got;
    return rep;
  }
  nlohmann::json j = nlohmann::json::parse(*got);
  rep.child_ok = true;
  rep.result = j["result"];
  rep.out = j["out"];
  rep.commands = j["commands"].get<std::vector<std::string>>();
  rep.remote = j["remote"].get<std::vector<std::string>>();
  rep.extract_dir = j["extract_dir"].get<std::vector<std::string>>();
  rep.backups = j["backups"].get<std::vector<std::string>>();
  rep.sibling = j["sibling"];
  rep.node_files_unchanged = j["unchanged"];
  rep.log = j["log"];
  return rep;
}

bool Ran(const NodeReport& r, const std::string& prefix) {
  return std::any_of(r.commands.begin(), r.commands.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

// A full restore that went through leaves nothing of the backup unpacked: neither in the extraction
// directory (the etcd snapshot holds every Secret of the cluster) nor next to the archive.
TEST(HandleDRRestoreTest, ASuccessfulFullRestoreLeavesNothingUnpacked) {
  NodeReport r = RestoreOnNode({});
  ASSERT_TRUE(r.child_ok) << r.result;
  ASSERT_EQ(r.result, "ok") << r.log << r.out;
  // This machine's snapshot is the one the restore's check unpacked: the archive is not unpacked again.
  EXPECT_FALSE(Ran(r, "/bin/sh " + kScripts + "etcd-extract.sh")) << utils::Join(r.commands, "\n");
  EXPECT_TRUE(Ran(r, "etcdFullRestore 127.0.0.1 with the snapshot")) << utils::Join(r.commands, "\n");
  EXPECT_TRUE(r.extract_dir.empty()) << utils::Join(r.extract_dir, "\n");
  EXPECT_EQ(r.backups, (std::vector<std::string>{"fulldir-1.tar", "fulldir-2.tar"}));
  EXPECT_TRUE(r.out.ends_with("[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!\n"))
      << r.out;
}

// A second restore on a node where one is running fails at once, naming the lock, before it unpacks or
// changes anything.
TEST(HandleDRRestoreTest, ARestoreWhileAnotherHoldsTheLockFailsAtOnce) {
  NodeReport r = RestoreOnNode({.hold_lock = true});
  ASSERT_TRUE(r.child_ok) << r.result;
  EXPECT_EQ(r.result, std::string("another restore is running on this node: ") + kLock + " is locked");
  EXPECT_TRUE(r.commands.empty()) << utils::Join(r.commands, "\n");
  EXPECT_TRUE(r.node_files_unchanged);
  EXPECT_EQ(r.backups, (std::vector<std::string>{"fulldir-1.tar", "fulldir-2.tar"}));
}

// Entries of a crafted archive never land outside the restore's own directory: not over another backup
// in the archive's folder, whatever their names say.
TEST(HandleDRRestoreTest, ArchiveEntriesNeverLandOutsideTheRestoresOwnDirectory) {
  struct Case {
    std::string what;
    std::vector<testing::BackupLayout::Entry> extra;
    bool restores;  // the archive is still one the restore goes through with
  } cases[] = {
      {"named like the other backup", {{.name = "fulldir-2.tar", .content = "planted\n"}}, true},
      {"leading out of the directory", {{.name = "../backups/fulldir-2.tar", .content = "planted\n"}}, false},
      {"absolute", {{.name = kSibling, .content = "planted\n"}}, false},
      {"through a link pointing out",
       {{.name = "out", .symlink = kBackups}, {.name = "out/fulldir-2.tar", .content = "planted\n"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeRestore s;
    s.layout.masters = s.masters;
    s.layout.extra = c.extra;
    NodeReport r = RestoreOnNode(s);
    ASSERT_TRUE(r.child_ok) << r.result;
    EXPECT_EQ(r.result == "ok", c.restores) << r.result;
    EXPECT_EQ(r.sibling, "the other backup\n");
    EXPECT_EQ(r.backups, (std::vector<std::string>{"fulldir-1.tar", "fulldir-2.tar"}));
    if (c.restores) {
      EXPECT_TRUE(r.extract_dir.empty()) << utils::Join(r.extract_dir, "\n");
    }
  }
}

// On a node without its description, the restore reads the description from the archive privately and
// asks its question first: an answer other than "y" leaves the node exactly as it was.
TEST(HandleDRRestoreTest, WithoutADescriptionTheQuestionComesBeforeAnyChange) {
  NodeRestore s;
  s.masters = {"127.0.0.1", "198.18.0.3", "198.18.0.4"};
  s.description_on_node = false;
  s.unhealthy = {"127.0.0.1", "198.18.0.3"};
  s.answer = "n\n";
  NodeReport r = RestoreOnNode(s);
  ASSERT_TRUE(r.child_ok) << r.result;
  ASSERT_EQ(r.result, "ok") << r.log << r.out;
  EXPECT_NE(r.out.find("[WARNING] 2 or more nodes are down, this will perform a FULL CLUSTER RESTORE\n"
                       "pressing [y] will restore cluster to the state stored in " + kArchive + "\nRestore cancelled!\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.node_files_unchanged);
  EXPECT_TRUE(r.extract_dir.empty()) << utils::Join(r.extract_dir, "\n");
  EXPECT_EQ(r.backups, (std::vector<std::string>{"fulldir-1.tar", "fulldir-2.tar"}));
  EXPECT_FALSE(Ran(r, "/bin/sh " + kScripts + "extract.sh")) << utils::Join(r.commands, "\n");
  for (const std::string& cmd : r.remote) EXPECT_TRUE(cmd.ends_with("|corvane etcd status")) << cmd;
}

}  // namespace
}  // namespace corvane::recovery
