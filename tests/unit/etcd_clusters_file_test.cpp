// The etcd-clusters file: written once, reaches the other masters before it is put in place, never
// with an unnamed member.
#include "recovery/etcd_clusters_file.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/fakes/listed_members.hpp"

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

using Members = testing::ListedMembers;

struct Outcome {
  Status result;
  std::string out;
  std::vector<std::string> copies;  // "address FromFilename->ToFilename mode, target present at copy time"
  std::vector<std::string> remote;  // "address|command" of every remote command
  std::map<std::string, std::string> masters;  // "address name" -> content: what the other masters hold
  std::string file;                 // the file's content afterwards, or "<none>"
  std::vector<std::string> left;    // names in the run directory afterwards
};

// Runs createEtcdClustersFile against other masters emulated in memory: a copy writes the file under the
// name it is given; on brokenAt the copy breaks off half-way, as an SFTP write that fails part-way leaves
// it. A remote "mv -f A B" renames A to B on that master.
Outcome Create(const std::vector<etcd::EtcdMember>& members, const std::string& brokenAt = "") {
  const std::string dir = testing::TempDir() + "/";
  config::ClusterConfig c;
  c.Nodes = {"198.18.0.3", "198.18.0.2", "198.18.0.4"};
  c.MyIp = "198.18.0.2";
  etcd::EtcdAPI api;
  api.dial = [members](const etcd::ClientConfig&) -> Result<std::unique_ptr<etcd::EtcdClient>> {
    return std::unique_ptr<etcd::EtcdClient>(std::make_unique<Members>(members));
  };
  Outcome o;
  {
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    exec::ScopedRemoteSeam seam(exec::RemoteSeam{
        .exec = [&](const exec::SshConfig&, std::string_view address, std::string_view command) {
          o.remote.push_back(std::string(address) + "|" + std::string(command));
          const std::vector<std::string> words = utils::Split(command, " ");
          exec::RemoteOutput out;
          const std::string from = std::string(address) + " " + (words.size() == 4 ? words[2] : "");
          if (words.size() != 4 || words[0] != "mv" || words[1] != "-f" || !o.masters.contains(from)) {
            out.error = Error("Process exited with status 1");
            return out;
          }
          o.masters[std::string(address) + " " + words[3]] = o.masters[from];
          o.masters.erase(from);
          return out;
        },
        .copy = [&](const exec::SshConfig&, std::string_view address, const std::vector<exec::ConfFiles>& files) -> Status {
          for (const exec::ConfFiles& f : files) {
            std::ifstream in(f.FromDir + f.FromFilename);
            std::stringstream ss;
            ss << in.rdbuf();
            o.copies.push_back(fmt::format("{} {}->{}{} {:o} {} {}", address, f.FromFilename, f.ToDir, f.ToFilename,
                                           f.FileMode, ss.str(), fs::exists(dir + "etcd-clusters")));
            const std::string content = ss.str();
            const bool broken = address == brokenAt;
            o.masters[std::string(address) + " " + f.ToDir + f.ToFilename] =
                broken ? content.substr(0, content.size() / 2) : content;
            if (broken) return Fail("sftp: connection lost");
          }
          return Ok();
        }});
    o.result = createEtcdClustersFile(api, c, exec::SshConfig{}, dir);
    o.out = console.out();
  }
  std::ifstream in(dir + "etcd-clusters");
  std::stringstream ss;
  ss << in.rdbuf();
  o.file = in ? ss.str() : "<none>";
  for (const auto& e : fs::directory_iterator(dir)) o.left.push_back(e.path().filename().string());
  // The run directory's name is the same on every master; reports show it as <run>/.
  std::map<std::string, std::string> masters;
  for (const auto& [where, content] : o.masters) masters[utils::ReplaceAll(where, dir, "<run>/")] = content;
  o.masters = masters;
  for (std::string& r : o.remote) r = utils::ReplaceAll(r, dir, "<run>/");
  fs::remove_all(dir);
  return o;
}

etcd::EtcdMember M(std::string name, std::string ip) { return {1, std::move(name), {"https://" + ip + ":2380"}, {}}; }

TEST(EtcdClustersFileTest, ReachesTheOtherMastersBeforeItIsPutInPlace) {
  Outcome o = Create({M("etcd0", "198.18.0.2"), M("etcd1", "198.18.0.3")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  const std::string cluster = "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380";
  EXPECT_EQ(o.out, "[INFO] Creating etcd-clusters file: " + cluster +
                       "\nsending file to 198.18.0.3:22\nsending file to 198.18.0.4:22\n");
  ASSERT_EQ(o.copies.size(), 2u);
  EXPECT_TRUE(o.copies[0].starts_with("198.18.0.3:22 .etcd-clusters.new->")) << o.copies[0];
  // Both copies are made before the local file is put in place.
  EXPECT_TRUE(o.copies[0].ends_with(" 644 " + cluster + " false")) << o.copies[0];
  EXPECT_TRUE(o.copies[1].ends_with(" 644 " + cluster + " false")) << o.copies[1];
  EXPECT_EQ(o.masters, (std::map<std::string, std::string>{{"198.18.0.3:22 <run>/etcd-clusters", cluster},
                                                           {"198.18.0.4:22 <run>/etcd-clusters", cluster}}));
  EXPECT_EQ(o.file, cluster);
  EXPECT_EQ(o.left, std::vector<std::string>{"etcd-clusters"});
}

TEST(EtcdClustersFileTest, AFailedCopyLeavesNoFileSoTheNextBackupTriesAgain) {
  Outcome o = Create({M("etcd0", "198.18.0.2")}, "198.18.0.3:22");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "sftp: connection lost");
  EXPECT_EQ(o.file, "<none>");
  EXPECT_TRUE(o.left.empty());
}

// A copy that breaks off part-way leaves at most a temporary file on that master: the file a restore reads
// there (and that no later backup rewrites) only ever appears whole, by a rename on the master.
TEST(EtcdClustersFileTest, ABrokenCopyLeavesNoPartialFileUnderTheFinalNameOnAMaster) {
  Outcome o = Create({M("etcd0", "198.18.0.2"), M("etcd1", "198.18.0.3")}, "198.18.0.4:22");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "sftp: connection lost");
  const std::string cluster = "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380";
  EXPECT_EQ(o.masters["198.18.0.3:22 <run>/etcd-clusters"], cluster);
  EXPECT_FALSE(o.masters.contains("198.18.0.4:22 <run>/etcd-clusters"))
      << o.masters["198.18.0.4:22 <run>/etcd-clusters"];
  EXPECT_EQ(o.remote, std::vector<std::string>{"198.18.0.3:22|mv -f <run>/.etcd-clusters.new <run>/etcd-clusters"});
  EXPECT_EQ(o.file, "<none>");
}

TEST(EtcdClustersFileTest, AMemberWithoutNameIsRefused) {
  Outcome o = Create({M("etcd0", "198.18.0.2"), M("", "198.18.0.3")});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(),
            "etcd member https://198.18.0.3:2380 has no name (added but never started); etcd-clusters not written");
  EXPECT_TRUE(o.copies.empty());
  EXPECT_EQ(o.file, "<none>");
}

}  // namespace
}  // namespace corvane::recovery
