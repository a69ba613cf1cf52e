/*
 * Tests EtcdAPI's cluster helpers against an in-memory cluster. Fixture points api.dial at
 * FakeClient objects that append each call to FakeCluster::calls and answer from its queues; a
 * ScopedClock records each requested sleep instead of sleeping, and console and log captures
 * collect the output. Each test then compares the recorded calls, sleeps and text with what the
 * helper should have done. Later tests check manifest parsing and the restore shell command run in
 * an isolated child. The last ones check that a full restore refuses bad values before it touches
 * the data directory, and the errors the command dispatcher gives.
 */
#include "etcd/etcdcli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include "docker/docker.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/fake_pull_engine.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "recovery/etcd_command.hpp"
#include "recovery/etcd_full_restore.hpp"
#include "util/clock.hpp"

namespace corvane::etcd {
namespace {

// Records every call; answers member adds from a queue of results.
struct FakeCluster {
  // Returned unchanged by every MemberList call, so a test sets the membership once up front.
  std::vector<EtcdMember> members;
  // MemberAdd pops one answer per call and returns Ok once the deque is empty, so a test queues
  // only the refusals it wants before the add succeeds.
  std::deque<Status> add_answers;
  // EndpointStatus and CountKeys pop without checking for an empty deque, so a test must queue one
  // answer for each call the helper is expected to make.
  std::deque<Result<StatusHeader>> status_answers;
  std::deque<Result<KeyCount>> count_answers;
  std::vector<std::string> calls;
  // Counts api.dial invocations, letting tests assert that a helper reuses one client across its
  // steps instead of dialing again.
  int dials = 0;
};

// Holds only a reference to the shared FakeCluster, so every client dialed in a test writes to the
// same call log and drains the same queues; the cluster must outlive the client.
class FakeClient final : public EtcdClient {
 public:
  explicit FakeClient(FakeCluster& c) : c_(c) {}
  Result<std::vector<EtcdMember>> MemberList() override {
    c_.calls.push_back("list");
    return c_.members;
  }
  Status MemberAdd(const std::vector<std::string>& peers) override {
    // Only the first peer URL is recorded; at() throws if the helper passes an empty list.
    c_.calls.push_back("add " + peers.at(0));
    if (c_.add_answers.empty()) return Ok();
    Status st = c_.add_answers.front();
    c_.add_answers.pop_front();
    return st;
  }
  Status MemberRemove(std::uint64_t id) override {
    c_.calls.push_back("remove " + std::to_string(id));
    return Ok();
  }
  Result<StatusHeader> EndpointStatus(const std::string& endpoint) override {
    c_.calls.push_back("status " + endpoint);
    auto r = c_.status_answers.front();
    c_.status_answers.pop_front();
    return r;
  }
  Result<KeyCount> CountKeys(std::int64_t revision) override {
    c_.calls.push_back("count " + std::to_string(revision));
    auto r = c_.count_answers.front();
    c_.count_answers.pop_front();
    return r;
  }
  // Records the path but writes no file and returns a default SnapshotFile, so only the number of
  // saves can be checked.
  Result<SnapshotFile> Snapshot(const std::string& path) override {
    c_.calls.push_back("snapshot " + path);
    return SnapshotFile{};
  }

 private:
  FakeCluster& c_;
};

// Members are built in declaration order: sleeps exists before clock, whose sleep function appends
// to it, and cluster exists before the dial lambda set in the constructor uses it.
struct Fixture {
  FakeCluster cluster;
  EtcdAPI api;
  std::vector<std::chrono::milliseconds> sleeps;
  utils::ScopedClock clock{[this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  Fixture() {
    api.dial = [this](const ClientConfig& cfg) -> Result<std::unique_ptr<EtcdClient>> {
      ++cluster.dials;
      EXPECT_EQ(cfg.endpoints, std::vector<std::string>{"127.0.0.1:2379"});
      EXPECT_EQ(cfg.dial_timeout, std::chrono::seconds(2));
      return std::unique_ptr<EtcdClient>(std::make_unique<FakeClient>(cluster));
    };
  }
};

EtcdMember Member(std::uint64_t id, std::string name, std::string ip) {
  return EtcdMember{id, std::move(name), {"https://" + ip + ":2380"}, {"https://" + ip + ":2379"}};
}

using std::chrono::seconds;

// With 3 retries and a 5 s gap, each retryable refusal is followed by a wait of gap times attempt
// number, 5, 10 and 15 s, including after the last. The error then quotes the last refusal; all
// three adds use the same peer URL and one dialed client.
TEST(AddMemberRetryTest, RetryableRefusalsWaitGrowingSpansThenGiveUp) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.cluster.add_answers.push_back(Fail("etcdserver: unhealthy cluster"));
  Status st = f.api.AddMemberRetry(nullptr, "198.18.0.3", 3, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "AddMemberRetry() failed after 3 retry ... last error (etcdserver: unhealthy cluster)");
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{seconds(5), seconds(10), seconds(15)}));
  EXPECT_NE(f.log.text().find("[INFO] Retrying AddMember() in 10\n"), std::string::npos);
  EXPECT_EQ(f.cluster.calls, std::vector<std::string>(3, "add https://198.18.0.3:2380"));
  EXPECT_EQ(f.cluster.dials, 1);
}

// A refusal outside the retryable set returns its own text at once, with no sleep and a single
// add.
TEST(AddMemberRetryTest, OtherErrorsStopAtOnceAndSuccessIsReported) {
  Fixture f;
  f.cluster.add_answers.push_back(Fail("etcdserver: peerURL exists"));
  Status st = f.api.AddMemberRetry(nullptr, "198.18.0.3", 3, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "etcdserver: peerURL exists");
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.cluster.calls.size(), 1u);

  // This refusal is retryable: one 5 s sleep, then the empty queue makes the next MemberAdd
  // succeed and the success line is printed. The earlier call slept nothing, so sleeps holds only
  // this wait.
  f.cluster.add_answers.push_back(
      Fail("etcdserver: re-configuration failed due to not enough started members"));
  EXPECT_TRUE(f.api.AddMemberRetry(nullptr, "198.18.0.4", 3, 5));
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>{seconds(5)});
  EXPECT_EQ(f.console.out(), "[INFO] 198.18.0.4 added\n");
}

// With two members, nothing is removed before the add. With three, the member whose peer URL
// matches (id 12) is removed first. Each step prints its own console line.
TEST(ReAddMemberTest, RemovesTheOldMemberOnlyWhenMoreThanTwo) {
  struct Case {
    std::vector<EtcdMember> members;
    std::vector<std::string> want_calls;
    std::string want_out;
  } cases[] = {
      {{Member(11, "etcd0", "198.18.0.2"), Member(12, "etcd1", "198.18.0.3")},
       {"list", "add https://198.18.0.3:2380"},
       "[INFO] 198.18.0.3 added\n"},
      {{Member(11, "etcd0", "198.18.0.2"), Member(12, "etcd1", "198.18.0.3"), Member(13, "etcd2", "198.18.0.4")},
       {"list", "remove 12", "add https://198.18.0.3:2380"},
       "[INFO] 198.18.0.3 removed\n[INFO] 198.18.0.3 added\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.cluster.members = c.members;
    EXPECT_TRUE(f.api.ReAddMember("198.18.0.3"));
    EXPECT_EQ(f.cluster.calls, c.want_calls);
    EXPECT_EQ(f.console.out(), c.want_out);
    EXPECT_EQ(f.cluster.dials, 1);  // the add reuses the client
  }
}

TEST(ReAddMemberTest, OnlyTheMemberWithExactlyThisPeerUrlIsRemoved) {
  // 198.18.0.10 and 198.18.0.1 share a prefix: the member of .10 comes first and must stay.
  Fixture f;
  f.cluster.members = {Member(10, "etcd0", "198.18.0.10"), Member(11, "etcd1", "198.18.0.1"),
                       Member(12, "etcd2", "198.18.0.2")};
  EXPECT_TRUE(f.api.ReAddMember("198.18.0.1"));
  EXPECT_EQ(f.cluster.calls, (std::vector<std::string>{"list", "remove 11", "add https://198.18.0.1:2380"}));

  // No member has this exact URL: nothing is removed.
  Fixture g;
  g.cluster.members = {Member(10, "etcd0", "198.18.0.10"), Member(12, "etcd2", "198.18.0.2"),
                       Member(13, "etcd3", "198.18.0.3")};
  EXPECT_TRUE(g.api.ReAddMember("198.18.0.1"));
  EXPECT_EQ(g.cluster.calls, (std::vector<std::string>{"list", "add https://198.18.0.1:2380"}));

  // GetMemberIdV2 also needs an exact peer URL: with only the .10 member present, a lookup of .1
  // is not found.
  Fixture h;
  h.cluster.members = {Member(10, "etcd0", "198.18.0.10")};
  auto missing = h.api.GetMemberIdV2("198.18.0.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "member with ip (198.18.0.1) not found");
}

// An unstarted member has an empty name; the cluster string lists it under the address passed in,
// here 198.18.0.3. Named members keep their names, and entries are joined by commas in list order.
TEST(ClusterStringTest, UnstartedMemberTakesTheGivenName) {
  Fixture f;
  f.cluster.members = {Member(1, "etcd0", "198.18.0.2"), Member(2, "", "198.18.0.3")};
  auto s = f.api.GetEtcdClusterStr("198.18.0.3");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "etcd0=https://198.18.0.2:2380,198.18.0.3=https://198.18.0.3:2380");
}

// StatusHeader fields print as cluster_id, member_id, revision and raft_term. HealthCheck(1) asks
// twice with one 35 s wait between and reports the second answer (revision 5, not 0). A failing
// first answer returns at once, with no wait.
TEST(HealthCheckTest, AsksTwiceWithTheGapAndFailsFastOnFirstError) {
  Fixture f;
  f.cluster.status_answers = {StatusHeader{7, 8, 0, 2}, StatusHeader{7, 8, 5, 2}};
  auto r = f.api.HealthCheck(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "cluster_id:7 member_id:8 revision:5 raft_term:2");
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>{seconds(35)});

  Fixture g;
  g.cluster.status_answers = {Fail("context deadline exceeded")};
  auto bad = g.api.HealthCheck(1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(g.sleeps.empty());
}

// The facts a backup's manifest records must be those of the snapshot itself: while writes move the
// member's revision during the save, the save is made again; the last attempt counts either way, with
// the revisions and counts on both sides of it.
TEST(SnapshotFactsTest, SavedAgainWhileTheRevisionMovesAndTheLastAttemptCounts) {
  // KeyCount is {keys, revision}. The deque holds one count before and one after each save, and a
  // save is repeated while the two revisions differ, up to the limit of 3. For "always moving":
  // 40→41, 41→42, 42→45, so the third save counts, giving revision 42/keys 7 and end 45/keys 9.
  struct Case {
    std::string what;
    std::deque<Result<KeyCount>> counts;  // before and after each attempt
    int snapshots;
    std::int64_t revision, keys, revision_end, keys_end;
  } cases[] = {
      {"still", {KeyCount{5, 40}, KeyCount{5, 40}}, 1, 40, 5, 40, 5},
      {"moved once", {KeyCount{5, 40}, KeyCount{6, 41}, KeyCount{6, 41}, KeyCount{6, 41}}, 2, 41, 6, 41, 6},
      {"always moving",
       {KeyCount{5, 40}, KeyCount{6, 41}, KeyCount{6, 41}, KeyCount{7, 42}, KeyCount{7, 42}, KeyCount{9, 45}},
       3, 42, 7, 45, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.cluster.members = {Member(10, "etcd0", "198.18.0.2")};
    // A single status answer is queued, so cluster_id comes from one EndpointStatus call per call
    // to EtcdSnapshotWithFacts, not one per save.
    f.cluster.status_answers = {StatusHeader{0xabc, 10, 40, 2}};
    f.cluster.count_answers = c.counts;
    auto facts = f.api.EtcdSnapshotWithFacts("/var/lib/etcd/etcd-snap.db", 3);
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(std::count(f.cluster.calls.begin(), f.cluster.calls.end(), "snapshot /var/lib/etcd/etcd-snap.db"),
              c.snapshots);
    EXPECT_EQ(facts->revision, c.revision);
    EXPECT_EQ(facts->keys, c.keys);
    EXPECT_EQ(facts->revision_end, c.revision_end);
    EXPECT_EQ(facts->keys_end, c.keys_end);
    EXPECT_EQ(facts->cluster_id, 0xabcu);
    ASSERT_EQ(facts->members.size(), 1u);
    EXPECT_EQ(facts->members[0].name, "etcd0");
    // An empty queue proves exactly two counts were taken per save, no more and no fewer.
    EXPECT_TRUE(f.cluster.count_answers.empty());
  }
}

// The backup's own call saves once however the revision moves, and records both sides of the save.
TEST(SnapshotFactsTest, TheBackupSavesOnceAndKeepsBothSidesOfAMovingRevision) {
  // Without an attempt limit there is one save, even though the revision moved from 40 to 43;
  // exact() reports false because the two sides differ.
  Fixture f;
  f.cluster.status_answers = {StatusHeader{0xabc, 10, 40, 2}};
  f.cluster.count_answers = {KeyCount{5, 40}, KeyCount{6, 43}};
  auto facts = f.api.EtcdSnapshotWithFacts("/var/lib/etcd/etcd-snap.db");
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(std::count(f.cluster.calls.begin(), f.cluster.calls.end(), "snapshot /var/lib/etcd/etcd-snap.db"), 1);
  EXPECT_EQ(facts->revision, 40);
  EXPECT_EQ(facts->revision_end, 43);
  EXPECT_EQ(facts->keys, 5);
  EXPECT_EQ(facts->keys_end, 6);
  EXPECT_FALSE(facts->exact());
}

// The count after the save fails: the whole call fails with that error's text, which is also
// written to the log.
TEST(SnapshotFactsTest, AFailedCountFailsTheSnapshot) {
  Fixture f;
  f.cluster.status_answers = {StatusHeader{1, 1, 1, 1}};
  f.cluster.count_answers = {KeyCount{1, 1}, Fail("etcdserver: request timed out")};
  auto facts = f.api.EtcdSnapshotWithFacts("/var/lib/etcd/etcd-snap.db");
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().text(), "etcdserver: request timed out");
  EXPECT_NE(f.log.text().find("etcdserver: request timed out"), std::string::npos);
}

// MemberListV2 renders each member as name=peerURL in list order, and a lookup by an absent
// address names that address in its error.
TEST(MemberLookupTest, IdByAddressAndTheListEntries) {
  Fixture f;
  f.cluster.members = {Member(10, "etcd0", "198.18.0.2"), Member(20, "etcd1", "198.18.0.3")};
  auto id = f.api.GetMemberIdV2("198.18.0.3");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 20u);
  auto missing = f.api.GetMemberIdV2("198.18.0.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "member with ip (198.18.0.9) not found");
  auto list = f.api.MemberListV2();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"etcd0=https://198.18.0.2:2380", "etcd1=https://198.18.0.3:2380"}));
}

// ParseEtcdManifestLines takes name lines and image lines. The name is the text after "--"
// (name=etcd1). The image splits into the repository before the etcd part, the separator
// ("/etcd-amd64:" or "/etcd:") and the version after it.
TEST(ManifestTest, NameImageAndSeparator) {
  struct Case {
    const char* image_line;
    const char* repo;
    const char* sep;
    const char* version;
  } cases[] = {
      {"    image: registry.local/k8s/etcd-amd64:3.2.24", "registry.local/k8s", "/etcd-amd64:", "3.2.24"},
      {"    image: registry.local/k8s/etcd:3.3.10", "registry.local/k8s", "/etcd:", "3.3.10"},
  };
  for (const Case& c : cases) {
    auto info = ParseEtcdManifestLines({"    - --name=etcd1"}, {c.image_line});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->name, "name=etcd1");
    EXPECT_EQ(info->imageRepo, c.repo);
    EXPECT_EQ(info->image, c.sep);
    EXPECT_EQ(info->imageVersion, c.version);
  }
  // It fails with no name line, with no image line, or with an image that has neither separator.
  EXPECT_FALSE(ParseEtcdManifestLines({}, {"image: a/etcd:1"}));
  EXPECT_FALSE(ParseEtcdManifestLines({"- --name=x"}, {}));
  EXPECT_FALSE(ParseEtcdManifestLines({"- --name=x"}, {"    image: registry.local/k8s/kube-etcd-3.2"}));
}

// The exact command, using the default snapshot path: a single trailing line end is dropped from
// the cluster string, the data directory is emptied, and the restored member directory is moved
// into it.
TEST(RestoreCommandTest, ExactShellCommandWithOneTrailingLineEndRemoved) {
  EXPECT_EQ(EtcdRestoreCommand("name=etcd1", "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380\n",
                               "198.18.0.3"),
            "ETCDCTL_API=3 etcdctl snapshot restore /tmp/.kubeadm/etcd/etcd-snap.db --name=etcd1 "
            "--initial-cluster=etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380 "
            "--initial-advertise-peer-urls=https://198.18.0.3:2380 && rm -rf /var/lib/etcd/* && "
            "mv etcd1.etcd/* /var/lib/etcd/");
  // With two line ends, only one is removed; the value still holding a line end is then given to
  // the shell in single quotes.
  EXPECT_TRUE(EtcdRestoreCommand("name=e", "a=b\n\n", "1.2.3.4").find("'--initial-cluster=a=b\n' ") !=
              std::string::npos);
  // A restore names the snapshot in its own directory.
  EXPECT_TRUE(EtcdRestoreCommand("name=e", "a=b", "1.2.3.4", "/tmp/.kubeadm/restore-Ab12/etcd/etcd-snap.db")
                  .starts_with("ETCDCTL_API=3 etcdctl snapshot restore /tmp/.kubeadm/restore-Ab12/etcd/etcd-snap.db "));
}

// The restore command as the etcd image's shell runs it, in a child whose /tmp and /var are scratch file
// systems, with a stand-in etcdctl that records its words and writes the member's directory.
std::string RunRestoreCommand(const std::string& command) {
  // Runs in a child with /var private, so the data directory and /tmp files it creates never reach
  // the host; a child that fails yields "child failed".
  auto got = testing::RunIsolated({"/var"}, [&]() -> std::string {
    namespace fs = std::filesystem;
    fs::create_directories("/tmp/bin");
    fs::create_directories("/tmp/work");
    fs::create_directories("/var/lib/etcd");
    // A stale file in the data directory; the expected data listing omits it, showing that the
    // command's rm cleared it before the move.
    std::ofstream("/var/lib/etcd/stale") << "old";
    {
      std::ofstream tool("/tmp/bin/etcdctl");
      tool << "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]' \"$a\"; case $a in --name=*) n=${a#--name=} ;; esac; done > /tmp/args\n"
              "mkdir -p \"$n.etcd/member\" && echo db > \"$n.etcd/member/db\"\n";
    }
    fs::permissions("/tmp/bin/etcdctl", fs::perms::owner_all);
    olog::ScopedLogCapture log;
    // The command runs from /tmp/work because etcdctl writes the member directory relative to the
    // working directory, and the later mv expects it there; PATH is prefixed so this etcdctl is
    // the one found.
    exec::CmdResult r = exec::Run(10, "/bin/sh", {"-c", "cd /tmp/work && PATH=/tmp/bin:$PATH && " + command});
    std::string report = r.ok() ? "ok" : "failed";
    std::ifstream args("/tmp/args");
    std::string words((std::istreambuf_iterator<char>(args)), {});
    report += "\nwords: " + words;
    // Records whether any text inside the values ran as a shell command.
    report += std::string("\ninjected: ") + (fs::exists("/tmp/injected") ? "yes" : "no");
    report += "\ndata:";
    for (const auto& e : fs::recursive_directory_iterator("/var/lib/etcd")) report += " " + e.path().string();
    return report;
  });
  return got.value_or("child failed");
}

// Member names and cluster strings reach etcdctl as the words they are, whatever they hold.
TEST(RestoreCommandTest, ValuesReachEtcdctlAsLiteralWords) {
  // Spaces, semicolons and $(...) must arrive inside a single etcdctl word, and /tmp/injected must
  // never appear.
  struct Case {
    std::string what;
    std::string name;
    std::string cluster;
    std::string words;  // what etcdctl was given after "snapshot restore <snapshot>"
  } cases[] = {
      {"plain", "name=etcd1", "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380\n",
       "[--name=etcd1][--initial-cluster=etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380]"},
      {"space in the name", "name=etcd 1", "a=https://198.18.0.2:2380\n",
       "[--name=etcd 1][--initial-cluster=a=https://198.18.0.2:2380]"},
      {"command after a semicolon", "name=etcd1", "a=b;touch /tmp/injected;\n",
       "[--name=etcd1][--initial-cluster=a=b;touch /tmp/injected;]"},
      {"command substitution", "name=etcd1", "a=$(touch /tmp/injected)",
       "[--name=etcd1][--initial-cluster=a=$(touch /tmp/injected)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunRestoreCommand(EtcdRestoreCommand(c.name, c.cluster, "198.18.0.3")),
              "ok\nwords: [snapshot][restore][/tmp/.kubeadm/etcd/etcd-snap.db]" + c.words +
                  "[--initial-advertise-peer-urls=https://198.18.0.3:2380]\ninjected: no\ndata: /var/lib/etcd/member "
                  "/var/lib/etcd/member/db");
  }
}

// An empty member name or cluster string is refused before the container that empties the data
// directory is started (the name before the image is even pulled).
TEST(EtcdFullRestoreTest, EmptyValuesAreRefusedBeforeTheDataDirectoryIsTouched) {
  // pulled says whether the image pull happened before the refusal: the name and snapshot path are
  // checked before the pull, the cluster string after it. snapshot defaults to
  // paths::kRestoreSnapshot.
  struct Case {
    std::string what;
    std::string name;
    std::string clusters_file;
    std::string error;
    bool pulled;
    std::string snapshot = std::string(paths::kRestoreSnapshot);
  } cases[] = {
      {"no member name", "name=", "a=https://198.18.0.3:2380\n",
       "etcd full restore of 198.18.0.3: no member name in /etc/kubernetes/manifests/etcd.yaml", false},
      {"empty cluster string", "name=etcd1", "\n",
       "etcd full restore of 198.18.0.3: the cluster string is empty", true},
      // The restore container sees the host's /tmp only.
      {"a snapshot outside /tmp", "name=etcd1", "a=https://198.18.0.3:2380\n",
       "etcd full restore of 198.18.0.3: the snapshot /var/lib/etcd/x.db is not a file under /tmp/", false,
       "/var/lib/etcd/x.db"},
      {"a snapshot path leading out of /tmp", "name=etcd1", "a=https://198.18.0.3:2380\n",
       "etcd full restore of 198.18.0.3: the snapshot /tmp/../etc/x.db is not a file under /tmp/", false,
       "/tmp/../etc/x.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakePullEngine engine;
    // Points the docker client at the in-process engine, so pulls can be counted and no real
    // daemon is contacted.
    testing::ScopedEnv host("DOCKER_HOST", engine.host());
    // The clusters file is written under a private /usr/local; ok is true only if the restore
    // failed and no expectation inside failed.
    const bool ok = testing::InPrivateMounts("/usr/local", [&] {
      std::filesystem::create_directories("/usr/local/share/kubeadm/run/kubeadm");
      std::ofstream("/usr/local/share/kubeadm/run/kubeadm/etcd-clusters") << c.clusters_file;
      olog::ScopedConsoleCapture console;
      olog::ScopedLogCapture log;
      auto cli = docker::NewDockerCli("reg.test/k8s");
      if (!cli) return false;
      EtcdAPI api;
      api.name = c.name;
      api.imageRepo = "reg.test/k8s";
      api.image = "/etcd:";
      api.imageVersion = "3.2.24";
      api.dockerCli = std::make_shared<docker::DockerAPI>(std::move(*cli));
      Status st = EtcdFullRestore(api, "198.18.0.3", c.snapshot);
      EXPECT_FALSE(st);
      if (st) return false;
      EXPECT_EQ(st.error().text(), c.error);
      return !::testing::Test::HasFailure();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(!engine.pulls().empty(), c.pulled);
  }
}

// Words naming no operation are echoed back in brackets, and fullrestore without this node's
// address is refused.
TEST(EtcdCommandTest, WordsThatAreNoOperation) {
  Status st = HandleEtcdCliOps({"foo", "bar"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[foo bar] is not a valid options");
  Status no_addr = HandleEtcdCliOps({"fullrestore"});
  ASSERT_FALSE(no_addr);
  EXPECT_EQ(no_addr.error().text(), "etcd fullrestore needs the address of this node");
}

}  // namespace
}  // namespace corvane::etcd
