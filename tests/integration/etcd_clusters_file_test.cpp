// The etcd-clusters file sent to another master over a real sshd: it lands whole, and a copy that breaks
// off part-way (the master's SFTP server may write only the first 512 bytes) leaves nothing under the
// final name there. The run directory is /root/run/ on both sides: this side's /root is a scratch file
// system in a child of its own, the master's is the test host's own scratch home.
#include "recovery/etcd_clusters_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/fakes/listed_members.hpp"

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
using testing::TestHosts;
using testing::TestHostsOptions;

constexpr const char* kRunDir = "/root/run/";

using Members = testing::ListedMembers;

// Enough members for a cluster string of more than 512 bytes.
std::vector<etcd::EtcdMember> ManyMembers() {
  std::vector<etcd::EtcdMember> out;
  for (int i = 0; i < 12; ++i) {
    out.push_back({static_cast<std::uint64_t>(i + 1), fmt::format("member-{:02}-of-a-long-named-cluster", i),
                   {fmt::format("https://198.18.0.{}:2380", 100 + i)}, {}});
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs createEtcdClustersFile for a cluster of this side and host 0; returns its result ("ok" or the
// error) and this side's run directory afterwards.
std::string CreateInChild(const TestHosts& hosts) {
  char tmpl[] = "/tmp/corvane-clusters-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return "mkstemp failed";
  const bool ran = testing::InPrivateMounts("/root", [&] {
    fs::create_directories(kRunDir);
    config::ClusterConfig c;
    c.Nodes = {hosts.client_address(), hosts.address(0)};
    c.MyIp = hosts.client_address();
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto ssh = exec::CreateSSH(hosts.client_key(), "root");
    if (!ssh) return false;
    etcd::EtcdAPI api;
    api.dial = [](const etcd::ClientConfig&) -> Result<std::unique_ptr<etcd::EtcdClient>> {
      return std::unique_ptr<etcd::EtcdClient>(std::make_unique<Members>(ManyMembers()));
    };
    Status st = createEtcdClustersFile(api, c, *ssh, kRunDir);
    std::string report = st ? "ok" : st.error().text();
    report += "\nhere:";
    for (const auto& e : fs::directory_iterator(kRunDir)) report += " " + e.path().filename().string();
    return ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  });
  std::string report = ran ? Slurp(tmpl) : "child failed";
  ::close(fd);
  fs::remove(tmpl);
  return report;
}

TEST(EtcdClustersFileCopyTest, OnTheMasterTheFileIsWholeOrAbsent) {
  char tmpl[] = "/tmp/corvane-sftp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string limited = std::string(tmpl) + "/short-sftp";
  {
    std::ofstream script(limited);
    // Files may hold 512 bytes: a longer write stops there and the server answers with a failure.
    script << "#!/bin/sh\nulimit -f 1\nexec /usr/lib/openssh/sftp-server\n";
  }
  fs::permissions(limited, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{tmpl};

  std::string cluster;
  for (const etcd::EtcdMember& m : ManyMembers()) {
    cluster += (cluster.empty() ? "" : ",") + m.name + "=" + m.peer_urls.front();
  }
  ASSERT_GT(cluster.size(), 512u);

  struct Case {
    std::string what;
    std::string sftp;
    std::string result;  // the first line of the report
    std::string here;    // this side's run directory afterwards
    bool final_whole;    // the master's etcd-clusters is the whole string (else: it is absent)
  } cases[] = {
      {"the copy succeeds", "internal-sftp", "ok", "here: etcd-clusters", true},
      {"the copy breaks off after 512 bytes", limited, "", "here:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHostsOptions options;
    options.sftp_subsystem = c.sftp;
    TestHosts hosts(1, options);
    const std::string there = hosts.root_home(0) + "/run/";
    fs::create_directories(there);
    const std::string report = CreateInChild(hosts);
    const std::string first = report.substr(0, report.find('\n'));
    if (c.result.empty()) {
      EXPECT_TRUE(first.starts_with("write ")) << report;
    } else {
      EXPECT_EQ(first, c.result) << report << "\n" << hosts.SshdLog(0);
    }
    EXPECT_EQ(report.substr(report.find('\n') + 1), c.here);
    if (c.final_whole) {
      EXPECT_EQ(Slurp(there + "etcd-clusters"), cluster);
      struct stat st{};
      ASSERT_EQ(::stat((there + "etcd-clusters").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      EXPECT_FALSE(fs::exists(there + ".etcd-clusters.new"));
    } else {
      EXPECT_FALSE(fs::exists(there + "etcd-clusters")) << Slurp(there + "etcd-clusters").size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace corvane::recovery
