// The wait for a rebuilt etcd member to join the cluster, against fake members and a fake clock.
#include "recovery/member_rejoin.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "util/clock.hpp"

namespace corvane::recovery {
namespace {

using etcd::EtcdMember;
using etcd::StatusHeader;

// What the members answer at one moment: the healthy viewpoint's member list and cluster ID, and the
// rebuilt member's cluster ID (0: it does not answer).
struct Moment {
  std::vector<EtcdMember> members;
  std::uint64_t viewpoint_cluster = 7;
  std::uint64_t rebuilt_cluster = 7;
};

class FakeMember final : public etcd::EtcdClient {
 public:
  FakeMember(const Moment& m, bool rebuilt) : m_(m), rebuilt_(rebuilt) {}
  Result<std::vector<EtcdMember>> MemberList() override { return m_.members; }
  Status MemberAdd(const std::vector<std::string>&) override { return Fail("unused"); }
  Status MemberRemove(std::uint64_t) override { return Fail("unused"); }
  Result<StatusHeader> EndpointStatus(const std::string&) override {
    const std::uint64_t id = rebuilt_ ? m_.rebuilt_cluster : m_.viewpoint_cluster;
    if (id == 0) return Fail("context deadline exceeded");
    return StatusHeader{.cluster_id = id};
  }
  Result<etcd::SnapshotFile> Snapshot(const std::string&) override { return Fail("unused"); }
  Result<etcd::KeyCount> CountKeys(std::int64_t) override { return etcd::KeyCount{}; }

 private:
  Moment m_;
  bool rebuilt_;
};

const EtcdMember kHealthy{1, "etcd0", {"https://198.18.0.2:2380"}, {}};
EtcdMember Rebuilt(std::string name) { return EtcdMember{9, std::move(name), {"https://198.18.0.3:2380"}, {}}; }

struct RejoinOutcome {
  std::string result;  // "ok" or the error
  std::string out;
  int polls = 0;
  std::vector<std::string> dialled;
};

// Runs the wait over `moments`, one per poll (the last one repeats), with a clock that moves only when
// the wait sleeps.
RejoinOutcome Wait(const std::vector<Moment>& moments, RejoinWait wait = {}) {
  RejoinOutcome o;
  auto now = std::chrono::system_clock::time_point{};
  utils::ScopedClock clock([&](std::chrono::milliseconds d) { now += d; ++o.polls; }, [&] { return now; });
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  const etcd::DialFn dial = [&](const etcd::ClientConfig& c) -> Result<std::unique_ptr<etcd::EtcdClient>> {
    o.dialled.push_back(c.endpoints.at(0));
    const Moment& m = moments.at(std::min<std::size_t>(static_cast<std::size_t>(o.polls), moments.size() - 1));
    if (c.endpoints.at(0) == "127.0.0.1:2379") return std::make_unique<FakeMember>(m, false);
    if (c.endpoints.at(0) == "198.18.0.3:2379") return std::make_unique<FakeMember>(m, true);
    return Fail("unexpected endpoint " + c.endpoints.at(0));
  };
  Status st = WaitForRejoin(dial, etcd::TLSFiles{}, "127.0.0.1:2379", "198.18.0.3", wait);
  o.result = st ? "ok" : st.error().text();
  o.out = console.out();
  return o;
}

TEST(WaitForRejoinTest, SucceedsOnlyOnceTheRebuiltMemberIsStartedInTheSameCluster) {
  olog::SetColor(false);
  const Moment added{{kHealthy, Rebuilt("")}};    // re-added, not started yet
  const Moment joined{{kHealthy, Rebuilt("etcd1")}};
  RejoinOutcome o = Wait({added, added, added, joined});
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.polls, 3);
  EXPECT_EQ(o.out, "waiting for the etcd member of 198.18.0.3 to join the cluster ...\n"
                   "etcd member of 198.18.0.3 joined the cluster\n");
  // Both members were asked on the last poll: the viewpoint for the list, the rebuilt one for its cluster.
  EXPECT_EQ(std::vector<std::string>(o.dialled.end() - 2, o.dialled.end()),
            (std::vector<std::string>{"127.0.0.1:2379", "198.18.0.3:2379"}));
}

TEST(WaitForRejoinTest, GivesUpAtTheLimitWithTheLastReason) {
  olog::SetColor(false);
  struct Case {
    std::string what;
    Moment moment;
    std::string reason;
  } cases[] = {
      {"never started", {{kHealthy, Rebuilt("")}}, "https://198.18.0.3:2380 has not started in the cluster at 127.0.0.1:2379"},
      {"not a member", {{kHealthy}}, "https://198.18.0.3:2380 is not in the member list at 127.0.0.1:2379"},
      {"a cluster of its own", {{kHealthy, Rebuilt("etcd1")}, 7, 8},
       "the member at 198.18.0.3:2379 belongs to cluster 8, not 7"},
      {"not answering", {{kHealthy, Rebuilt("etcd1")}, 7, 0}, "status at 198.18.0.3:2379: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RejoinOutcome o = Wait({c.moment}, RejoinWait{.limit = std::chrono::seconds(60), .poll = std::chrono::seconds(2),
                                            .report = std::chrono::seconds(30)});
    EXPECT_EQ(o.result, "the etcd member of 198.18.0.3 did not join the cluster within 60 seconds: " + c.reason);
    EXPECT_EQ(o.polls, 30);
    // The first line, then one every 30 seconds of waiting.
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = o.out.find("waiting for the etcd member", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << o.out;
  }
}

}  // namespace
}  // namespace corvane::recovery
