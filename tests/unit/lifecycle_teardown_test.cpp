// Node teardown against a recording process seam. Runs that reach the directory removals happen in a
// child with scratch file systems over /etc, /var and /usr/local and a network namespace of its own.
#include "lifecycle/teardown.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeSpawn;

class TeardownTest : public ::testing::Test {
 protected:
  // Colour is turned off so console and log text compare as plain strings, and DEBUG is cleared so
  // no run depends on whether the caller's environment sets it.
  void SetUp() override {
    olog::SetColor(false);
    ::unsetenv("DEBUG");
  }
  // Fixture-wide captures; tests that open their own inner capture, as the answer loop and the
  // skip run do, read their output from that inner one instead.
  olog::ScopedLogCapture log_;
  olog::ScopedConsoleCapture console_;
};

// Only the first character decides: "y" with or without a newline proceeds, while "Y", a leading
// space, an empty line and "no" all cancel.
TEST_F(TeardownTest, OnlyAnAnswerStartingWithLowerCaseYProceeds) {
  struct Case {
    std::string answer;
    bool proceeds;
  } cases[] = {{"y\n", true}, {"yes please\n", true}, {"y", true}, {"Y\n", false},
               {"n\n", false}, {"\n", false},        {"no\n", false}, {" y\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Quote(c.answer));
    olog::ScopedConsoleCapture console;
    // A fresh fake per case keeps commands_ran to this case's commands only.
    FakeSpawn fake;
    // A failing reset ends a confirmed run before anything else could change.
    fake.On("kubeadm", FakeAnswer{.err = "reset refused", .exit_status = 1});
    std::istringstream in(c.answer);
    // Passing false means the prompt is shown; a cancelled answer still returns success and adds
    // "Canceled" after the prompt.
    Status st = KubeadmCleanUp(false, in);
    const std::string prompt =
        "[WARNING] This operation will clean up all kubernetes installations on this node\npress [y] to continue ...\n";
    if (c.proceeds) {
      ASSERT_FALSE(st);
      // The status carries the exit status text, not the reset's stderr "reset refused".
      EXPECT_EQ(st.error().text(), "exit status 1");
      EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{"kubeadm reset --force"});
      EXPECT_EQ(console.out(), prompt);
    } else {
      EXPECT_TRUE(st);
      EXPECT_TRUE(fake.commands_ran().empty());
      EXPECT_EQ(console.out(), prompt + "Canceled\n");
    }
  }
}

// An empty stream gives an "EOF" error that is also logged with a ": EOF" ending, and the reset is
// never run.
TEST_F(TeardownTest, EndOfInputIsAnErrorAndSkipAsksNothing) {
  FakeSpawn fake;
  fake.On("kubeadm", FakeAnswer{.exit_status = 1});
  std::istringstream empty("");
  Status st = KubeadmCleanUp(false, empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "EOF");
  EXPECT_NE(log_.text().find(": EOF\n"), std::string::npos) << log_.text();
  EXPECT_TRUE(fake.commands_ran().empty());

  // With skip, nothing is read (the stream would say "no") and the reset runs straight away.
  olog::ScopedConsoleCapture console;
  std::istringstream no("n\n");
  // The fake's exit status 1 for kubeadm still applies, so the skipped prompt run fails. The same
  // fake records both calls, so the single command comes from this call only.
  EXPECT_FALSE(KubeadmCleanUp(true, no));
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{"kubeadm reset --force"});
  // The unread 'n' shows that skip never touches the stream.
  EXPECT_EQ(no.peek(), 'n');
}

// Names are matched whole: lo, eth0, cni0x and the bare flannel stay. Deletions follow the input
// order.
TEST_F(TeardownTest, RemovesOnlyTheClusterInterfacesAndStopsAtTheFirstFailure) {
  FakeSpawn fake;
  ASSERT_TRUE(removeClusterInterfaces({"lo", "cni0", "eth0", "flannel.1", "cni0x", "kube-ipvs0", "flannel"}));
  EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"/sbin/ip link del cni0", "/sbin/ip link del flannel.1",
                                                           "/sbin/ip link del kube-ipvs0"}));
  EXPECT_EQ(console_.out(),
            "[INFO] Removing interface cni0\n[INFO] Removing interface flannel.1\n[INFO] Removing interface kube-ipvs0\n");

  // The commands of this call are checked on this second fake.
  FakeSpawn failing;
  // With flannel.1 failing, kube-ipvs0 is never tried and the exit status comes back as the error.
  failing.On("/sbin/ip link del flannel.1", FakeAnswer{.err = "Cannot find device", .exit_status = 1});
  Status st = removeClusterInterfaces({"flannel.1", "kube-ipvs0"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1");
  EXPECT_EQ(failing.commands_ran(), std::vector<std::string>{"/sbin/ip link del flannel.1"});
}

TEST_F(TeardownTest, RouteToTheVirtualIpIsMatchedByDestinationOnly) {
  struct Case {
    std::vector<std::string> routes;
    bool found;
  } cases[] = {
      {{"default via 10.0.0.254 dev eth0", "10.0.0.1 dev eth0 scope link"}, true},
      {{"10.0.0.1/32 dev eth0 scope link"}, true},
      {{"  10.0.0.1 via 10.0.0.254 dev eth0"}, true},
      // The address inside a longer one, as a gateway or as a source is not a route to it.
      {{"10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.15"}, false},
      {{"10.0.0.10 dev eth0 scope link"}, false},
      {{"default via 10.0.0.1 dev eth0"}, false},
      {{"10.0.0.1/24 dev eth0"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::Join(c.routes, " | "));
    EXPECT_EQ(hasRouteTo(c.routes, "10.0.0.1"), c.found);
  }
}

TEST_F(TeardownTest, VipRouteIsDeletedOnlyWhenListedAndFailuresAreReturned) {
  const std::string listing = "default via 198.18.0.1 dev eth0\n198.18.0.100 dev eth0 scope link\n";
  {
    FakeSpawn fake;
    fake.On("/sbin/ip route", FakeAnswer{.out = listing});
    EXPECT_TRUE(removeVipRoute("198.18.0.100"));
    EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"/sbin/ip route", "/sbin/ip route del 198.18.0.100"}));
  }
  {
    FakeSpawn fake;
    fake.On("/sbin/ip route", FakeAnswer{.out = listing});
    EXPECT_TRUE(removeVipRoute("198.18.0.10"));
    EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{"/sbin/ip route"});
  }
  {
    FakeSpawn fake;
    fake.On("/sbin/ip route", FakeAnswer{.exit_status = 2});
    EXPECT_FALSE(removeVipRoute("198.18.0.100"));
    EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{"/sbin/ip route"});
  }
  {
    FakeSpawn fake;
    fake.On("/sbin/ip route", FakeAnswer{.out = listing});
    fake.On("/sbin/ip route del", FakeAnswer{.err = "RTNETLINK answers: No such process", .exit_status = 2});
    Status st = removeVipRoute("198.18.0.100");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exit status 2");
  }
}

// What a whole teardown did on a scratch node: its result, the commands and the console.
struct ScratchRun {
  // Stays false when mkdtemp fails or when the child reports a failed mount or unshare.
  bool child_ok = false;
  std::string report;
};

// Runs body in a child whose /etc, /var and /usr/local are empty scratch file systems and whose network
// namespace is new (loopback only); `setup` lays out the node first. The body's report comes back as text.
ScratchRun OnScratchNode(const std::function<void()>& setup, const std::function<std::string()>& body) {
  // The report lives under /tmp, which none of the scratch mounts cover, so the parent can read
  // what the child wrote.
  char tmpl[] = "/tmp/corvane-teardown-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::string report = std::string(tmpl) + "/report";
  ScratchRun run;
  // When a mount or the unshare fails, the lambda returns before setup and body run. No report is
  // written and run.report stays empty.
  run.child_ok = testing::InPrivateMounts("/var", [&] {
    for (const char* dir : {"/etc", "/usr/local"}) {
      if (::mount("tmpfs", dir, "tmpfs", 0, nullptr) != 0) return false;
    }
    // The new namespace keeps the interfaces that setup creates, and the teardown's view of them,
    // away from the host.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    setup();
    std::ofstream(report) << body();
    return true;
  });
  std::ifstream in(report);
  std::stringstream ss;
  ss << in.rdbuf();
  run.report = ss.str();
  // The whole temporary directory goes, report included, once its text has been copied out.
  fs::remove_all(tmpl);
  return run;
}

// The four directories the teardown removes, with admin.conf inside /etc/kubernetes, plus a
// keepalived file that must survive.
void MakeStateDirs() {
  for (const char* d : {"/var/lib/cni/networks", "/var/lib/etcd/member", "/etc/kubernetes/pki",
                        "/usr/local/share/kubeadm/run/kubeadm"}) {
    fs::create_directories(d);
  }
  std::ofstream("/etc/kubernetes/admin.conf") << "x";
  // Left alone by a teardown.
  fs::create_directories("/etc/keepalived");
  std::ofstream("/etc/keepalived/keepalived.conf") << "x";
}

// Empty arguments are written as quoted empty strings, e.g. vip: "" for the no-virtual-IP case.
void WriteRunHaYaml(const std::string& vip, const std::string& load_balancer) {
  std::ofstream("/usr/local/share/kubeadm/run/kubeadm/ha.yaml")
      << "clusters:\n- name: test\n  vip: \"" << vip << "\"\n  nodes: [\"198.18.0.2\"]\n  load_balancer: \""
      << load_balancer << "\"\n";
}

// The teardown with every host command answered by the fake; reports the status, what ran, the console
// and which state directories are left.
std::string TeardownReport() {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  FakeSpawn fake;
  fake.On("/sbin/ip route", FakeAnswer{.out = "default via 198.18.0.1 dev eth0\n198.18.0.100 dev eth0 scope link\n"});
  // true skips the prompt, so no input stream is needed.
  Status st = KubeadmCleanUp(true);
  std::string r = st ? "ok\n" : "error: " + st.error().text() + "\n";
  for (const std::string& c : fake.commands_ran()) r += "ran: " + c + "\n";
  r += console.out();
  // Each path still present afterwards gets a "left:" line, in this fixed order, after the console
  // text.
  for (const char* d : {"/var/lib/cni", "/var/lib/etcd", "/etc/kubernetes", "/usr/local/share/kubeadm/run/kubeadm",
                        "/etc/keepalived/keepalived.conf", "/usr/local/share/kubeadm"}) {
    if (fs::exists(d)) r += std::string("left: ") + d + "\n";
  }
  return r;
}

// The run directory is announced with a trailing slash, unlike the other three.
const std::string kRemovals =
    "[INFO] Removing directory /var/lib/cni\n[INFO] Removing directory /var/lib/etcd\n"
    "[INFO] Removing directory /etc/kubernetes\n[INFO] Removing directory /usr/local/share/kubeadm/run/kubeadm/\n";
// The keepalived file and the parent of the run directory are expected to remain after every
// completed teardown.
const std::string kLeft = "left: /etc/keepalived/keepalived.conf\nleft: /usr/local/share/kubeadm\n";

// Expected order: reset, interface deletions, route listing and delete, then the record read and
// the directory removals. The interface lines print before the record is read.
TEST_F(TeardownTest, WholeTeardownInOrderWithInterfacesRouteAndDirectories) {
  ScratchRun run = OnScratchNode(
      [] {
        MakeStateDirs();
        // A virtual IP with an empty load balancer is the one record that enables the route step.
        WriteRunHaYaml("198.18.0.100", "");
        // Real interfaces for the listing (the fake only records their deletion), of the kinds the pod
        // network makes.
        testing::RunQuiet({"sh", "-c",
                           "ip link add flannel.1 type vxlan id 1 dstport 8472 && ip link add cni0 type bridge && "
                           "ip link add eth7 type bridge"});
      },
      TeardownReport);
  ASSERT_TRUE(run.child_ok) << run.report;
  // eth7 exists but is not a cluster interface, so no delete for it appears.
  EXPECT_EQ(run.report,
            "ok\n"
            "ran: kubeadm reset --force\n"
            "ran: /sbin/ip link del flannel.1\n"
            "ran: /sbin/ip link del cni0\n"
            "ran: /sbin/ip route\n"
            "ran: /sbin/ip route del 198.18.0.100\n"
            "[INFO] Removing interface flannel.1\n"
            "[INFO] Removing interface cni0\n"
            "Reading configuration file /usr/local/share/kubeadm/run/kubeadm/ha.yaml ...\n" +
                kRemovals + kLeft);
}

// None of these runs list or delete routes, and the loopback-only namespace gives no interfaces to
// delete. The record line appears only when ha.yaml exists.
TEST_F(TeardownTest, RouteStepNeedsARecordWithVirtualIpAndNoLoadBalancer) {
  struct Case {
    std::string name;
    std::function<void()> record;
    std::string reading;
  } cases[] = {
      {"no ha.yaml", [] {}, ""},
      {"load balancer", [] { WriteRunHaYaml("198.18.0.100", "198.18.0.50:6443"); },
       "Reading configuration file /usr/local/share/kubeadm/run/kubeadm/ha.yaml ...\n"},
      {"no virtual IP", [] { WriteRunHaYaml("", ""); },
       "Reading configuration file /usr/local/share/kubeadm/run/kubeadm/ha.yaml ...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRun run = OnScratchNode(
        [&] {
          MakeStateDirs();
          // /var/lib/etcd absent: the later directories still go.
          fs::remove_all("/var/lib/etcd");
          c.record();
        },
        TeardownReport);
    ASSERT_TRUE(run.child_ok) << run.report;
    // The /var/lib/etcd removal line is still printed even though setup deleted that directory,
    // and the rest still go.
    EXPECT_EQ(run.report, "ok\nran: kubeadm reset --force\n" + c.reading + kRemovals + kLeft);
  }
}

// A malformed ha.yaml makes the teardown fail after the reset, so every state directory is still
// present.
TEST_F(TeardownTest, UnreadableRecordStopsBeforeTheDirectories) {
  ScratchRun run = OnScratchNode(
      [] {
        MakeStateDirs();
        std::ofstream("/usr/local/share/kubeadm/run/kubeadm/ha.yaml") << "clusters: [\n";
      },
      [] {
        std::string r = TeardownReport();
        return r;
      });
  ASSERT_TRUE(run.child_ok) << run.report;
  // Only the prefix is checked; the parser's error text is not pinned.
  EXPECT_TRUE(run.report.starts_with("error: ")) << run.report;
  EXPECT_EQ(run.report.find("Removing directory"), std::string::npos) << run.report;
  EXPECT_NE(run.report.find("left: /var/lib/cni\n"), std::string::npos) << run.report;
  EXPECT_NE(run.report.find("left: /etc/kubernetes\n"), std::string::npos) << run.report;
}

}  // namespace
}  // namespace corvane::lifecycle
