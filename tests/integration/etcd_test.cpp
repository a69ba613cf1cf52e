// The etcd steps against real etcd members, each in its own test host so that 127.0.0.1:2379 is
// that member's own address. Client calls run in a forked child that enters the member's host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "etcd/etcd_client.hpp"
#include "etcd/etcdcli.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::etcd {
namespace {

using testing::EtcdCluster;
using testing::NetworkLab;

EtcdAPI ApiFor(const EtcdCluster& cluster) {
  EtcdAPI api;
  api.name = "name=etcd0";
  api.etcdTLS = TLSFiles{cluster.cert(), cluster.key(), cluster.ca()};
  return api;
}

// Runs body inside host k in a forked child; the child's stderr carries "RESULT <text>" lines.
#define IN_HOST(lab, k, body) \
  EXPECT_EXIT(                \
      {                       \
        if (!(lab).Enter(k)) std::_Exit(90); \
        body;                 \
      },                      \
      ::testing::ExitedWithCode(0), "")

void Result(const std::string& text) { std::fprintf(stderr, "RESULT %s\n", text.c_str()); }

std::string PeerList(const NetworkLab& lab, std::initializer_list<int> hosts) {
  std::string s;
  for (int k : hosts) s += (s.empty() ? "" : ",") + EtcdCluster::Name(k) + "=https://" + lab.addr(k) + ":2380";
  return s;
}

// Every case runs against each etcd server release the harness has.
class EtcdIntegrationTest : public ::testing::TestWithParam<testing::EtcdServer> {};

// A cluster string's peers in name order (the server lists members in the order of their random ids).
std::string SortedPeers(const std::string& cluster_str) {
  auto peers = utils::Split(cluster_str, ",");
  std::sort(peers.begin(), peers.end());
  return utils::Join(peers, ",");
}

TEST_P(EtcdIntegrationTest, ListStatusClusterStringAndIds) {
  NetworkLab lab(3);
  EtcdCluster cluster(lab, 3, GetParam());
  const std::string want = PeerList(lab, {0, 1, 2});
  IN_HOST(lab, 1, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedConsoleCapture console;
    auto list = api.MemberListV2();
    if (!list || list->size() != 3) std::_Exit(1);
    std::sort(list->begin(), list->end());
    if (utils::Join(*list, ",") != want) std::_Exit(2);
    auto str = api.GetEtcdClusterStr("unused");
    if (!str || SortedPeers(*str) != want) std::_Exit(3);
    auto status = api.GetStatus("127.0.0.1:2379");
    if (!status || status->find("cluster_id:") != 0 || status->find(" raft_term:") == std::string::npos) std::_Exit(4);
    auto id = api.GetMemberIdV2(lab.addr(2));
    if (!id || *id == 0) std::_Exit(5);
    auto none = api.GetMemberIdV2("198.18.0.99");
    if (none || none.error().text() != "member with ip (198.18.0.99) not found") std::_Exit(6);
    std::_Exit(0);
  });
}

TEST_P(EtcdIntegrationTest, AddedMemberNotYetStartedAndTheServersRefusal) {
  NetworkLab lab(3);
  EtcdCluster cluster(lab, 1, GetParam());
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    std::vector<std::chrono::milliseconds> sleeps;
    utils::ScopedClock clock([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    if (!api.AddMemberRetry(nullptr, lab.addr(1), 3, 5)) std::_Exit(1);
    // The new member has no name until it starts: it is listed under the name given.
    auto str = api.GetEtcdClusterStr("etcd1");
    if (!str || SortedPeers(*str) != PeerList(lab, {0, 1})) { Result(str ? *str : str.error().text()); std::_Exit(2); }
    // One of two members started: a third is refused until the second starts.
    Status st = api.AddMemberRetry(nullptr, lab.addr(2), 2, 5);
    if (st) std::_Exit(3);
    Result(st.error().text());
    if (st.error().text() != "AddMemberRetry() failed after 2 retry ... last error (etcdserver: re-configuration "
                             "failed due to not enough started members)") std::_Exit(4);
    if (sleeps != std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(10)}) std::_Exit(5);
    std::_Exit(0);
  });
}

TEST_P(EtcdIntegrationTest, ReAddMemberRemovesOnlyOnLargerClusters) {
  NetworkLab lab(3);
  EtcdCluster cluster(lab, 3, GetParam());
  // Three members: the member of host 2 is removed and added again (not started).
  cluster.Stop(2);
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedConsoleCapture console;
    if (!api.ReAddMember(lab.addr(2))) std::_Exit(1);
    if (console.out() != "[INFO] " + lab.addr(2) + " removed\n[INFO] " + lab.addr(2) + " added\n") std::_Exit(2);
    auto str = api.GetEtcdClusterStr("etcd2");
    if (!str) std::_Exit(3);
    std::_Exit(0);
  });
  std::string out;
  ASSERT_EQ(cluster.Etcdctl(0, {"member", "list"}, &out), 0);
  EXPECT_NE(out.find("unstarted"), std::string::npos) << out;
}

TEST_P(EtcdIntegrationTest, ReAddMemberOnTwoMembersOnlyAdds) {
  NetworkLab lab(3);
  EtcdCluster cluster(lab, 2, GetParam());
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedConsoleCapture console;
    if (!api.ReAddMember(lab.addr(2))) std::_Exit(1);
    if (console.out() != "[INFO] " + lab.addr(2) + " added\n") std::_Exit(2);
    std::_Exit(0);
  });
}

TEST_P(EtcdIntegrationTest, SnapshotIsCompleteAndReadableByEtcdctl) {
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1, GetParam());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(cluster.Etcdctl(0, {"put", "key" + std::to_string(i), "value"}), 0);
  const std::string path = cluster.dir() + "/snap.db";
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedConsoleCapture console;
    std::_Exit(api.EtcdSnapshot(path) ? 0 : 1);
  });
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string out;
  ASSERT_EQ(testing::RunQuiet({"sh", "-c", "ETCDCTL_API=3 etcdctl snapshot status -w json " + path + " > " + path + ".json"}), 0);
  std::ifstream in(path + ".json");
  std::string json((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(json.find("\"totalKey\""), std::string::npos) << json;
}

// The member dies while it streams the snapshot: a clear error, and neither the snapshot nor a part of it
// is left behind.
TEST_P(EtcdIntegrationTest, MemberStoppingMidSnapshotLeavesNoFile) {
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1, GetParam());
  // About 40 MB, so the stream lasts long enough to be cut.
  ASSERT_TRUE(cluster.PutRandomValues(0, 0, 30, 1000000));
  const std::string path = cluster.dir() + "/snap.db";
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    for (int i = 0; i < 20000 && !std::filesystem::exists(path + ".part"); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    cluster.Crash(0);
    stopped = true;
  });
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto saved = api.EtcdSnapshot(path);
    if (saved) std::_Exit(1);
    std::ofstream(cluster.dir() + "/error") << saved.error().text();
    std::_Exit(0);
  });
  stopper.join();
  EXPECT_TRUE(stopped);
  std::ifstream error_file(cluster.dir() + "/error");
  const std::string error((std::istreambuf_iterator<char>(error_file)), {});
  EXPECT_TRUE(error.starts_with("etcd snapshot failed: ")) << error;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

// The request limit bounds each wait for the stream, not the whole save: pauses shorter than the limit,
// adding up to more than it, still give a complete snapshot; a member that stops sending is given up on.
TEST_P(EtcdIntegrationTest, SnapshotIsBoundedByStallsNotByItsLength) {
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1, GetParam());
  ASSERT_TRUE(cluster.PutRandomValues(0, 0, 30, 1000000));
  struct Case {
    std::string name;
    std::vector<int> pauses_ms;  // the member is frozen this long, once the partial file exists
    bool saved;
  };
  // Each pause is well under the 3 s limit (a loaded machine delays a resumed member), together well over it.
  for (const Case& c : std::vector<Case>{{"five pauses under the limit", {900, 900, 900, 900, 900}, true},
                                          {"a stall past the limit", {60000}, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = cluster.dir() + "/snap.db";
    std::filesystem::remove(path);
    std::atomic<bool> done = false;
    std::thread pauser([&] {
      for (int i = 0; i < 20000 && !std::filesystem::exists(path + ".part"); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      for (int ms : c.pauses_ms) {
        cluster.Pause(0);
        for (int waited = 0; waited < ms && !done; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cluster.Resume(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // In the child: a client whose request limit is 3 s saves the snapshot, and leaves its error.
    auto save = [&] {
      ClientConfig config;
      config.endpoints = {kClientEndpoint};
      config.request_timeout = std::chrono::seconds(3);
      config.tls = TLSFiles{cluster.cert(), cluster.key(), cluster.ca()};
      auto client = DialEtcd(config);
      if (!client) std::_Exit(2);
      auto saved = (*client)->Snapshot(path);
      std::ofstream(cluster.dir() + "/error") << (saved ? "" : saved.error().text());
      std::_Exit(0);
    };
    IN_HOST(lab, 0, save());
    done = true;
    pauser.join();
    std::ifstream error_file(cluster.dir() + "/error");
    const std::string error((std::istreambuf_iterator<char>(error_file)), {});
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    if (c.saved) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(error, "etcd snapshot failed: no data from the member for 3 s");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST_P(EtcdIntegrationTest, UnreachableMemberFailsWithinTheDialTimeout) {
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1, GetParam());
  cluster.Stop(0);
  IN_HOST(lab, 0, {
    EtcdAPI api = ApiFor(cluster);
    olog::ScopedLogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto r = api.MemberListV2();
    auto took = std::chrono::steady_clock::now() - start;
    std::_Exit(!r && took < std::chrono::seconds(10) ? 0 : 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Servers, EtcdIntegrationTest, ::testing::ValuesIn(testing::EtcdServers()),
                         [](const auto& info) {
                           std::string name = "etcd" + info.param.version;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace corvane::etcd
