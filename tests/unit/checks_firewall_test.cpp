// systemd unit state and firewall ports, against a recording process seam.
#include <gtest/gtest.h>

#include "checks/firewall.hpp"
#include "checks/systemd.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::checks {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;

// The exact command line that reading firewalld's unit produces; the port tests expect it as the
// first command run.
const std::string kShowFirewalld =
    "systemctl show --no-pager firewalld -p ActiveState,UnitFileState,LoadState,SubState";

// Answers firewalld's unit read with the given ActiveState and with the other three properties set
// to an enabled, loaded, running unit. The fake is keyed by the command's leading text, so the -p
// list need not be spelled out.
void FirewalldState(FakeSpawn& fake, std::string_view active) {
  fake.On("systemctl show --no-pager firewalld",
          FakeAnswer{.out = "ActiveState=" + std::string(active) +
                            "\nUnitFileState=enabled\nLoadState=loaded\nSubState=running\n"});
}

TEST(SystemdTest, NewServiceReadsTheFourPropertiesInAnyOrder) {
  FakeSpawn fake;
  // The four properties arrive out of order. Each one is stored by its key: SubState to Status,
  // UnitFileState to Enabled, ActiveState to Active and LoadState to Loaded.
  fake.On("systemctl",
          FakeAnswer{.out = "SubState=running\nUnitFileState=disabled\nActiveState=active\nLoadState=loaded\n"});
  std::optional<SystemdService> svc = NewService("docker");
  ASSERT_TRUE(svc);
  EXPECT_EQ(
      fake.commands_ran(),
      std::vector<std::string>{"systemctl show --no-pager docker -p ActiveState,UnitFileState,LoadState,SubState"});
  EXPECT_EQ(svc->Name, "docker");
  EXPECT_EQ(svc->Status, "running");
  EXPECT_EQ(svc->Enabled, "disabled");
  EXPECT_EQ(svc->Active, "active");
  EXPECT_EQ(svc->Loaded, "loaded");
  EXPECT_TRUE(svc->IsActive());
  EXPECT_TRUE(svc->IsRunning());
  // IsEnabled is false for the UnitFileState "disabled".
  EXPECT_FALSE(svc->IsEnabled());
}

TEST(SystemdTest, ValueHoldingAnEqualsSignLeavesItsFieldEmpty) {
  FakeSpawn fake;
  // A value that itself contains "=" leaves its field empty. The other lines still parse, and a
  // service is still returned.
  fake.On("systemctl",
          FakeAnswer{.out = "SubState=run=ning\nUnitFileState=enabled\nActiveState=Active\nLoadState=loaded\n"});
  std::optional<SystemdService> svc = NewService("docker");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Status, "");
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_FALSE(svc->IsActive());  // case-sensitive
  EXPECT_TRUE(svc->IsEnabled());
}

TEST(SystemdTest, UnreadableUnitPrintsTheServiceErrorLine) {
  struct Case {
    FakeAnswer answer;
    std::string printed;
  } cases[] = {
      {{.out = "ActiveState=active\nUnitFileState=enabled\nLoadState=loaded\nSubState=running\nExtra=1\n"},
       "service error firewalld, 5, <nil>"},
      {{.out = "ActiveState=active\n"}, "service error firewalld, 1, <nil>"},
      {{.err = "Failed to connect to bus", .exit_status = 1}, "service error firewalld, 1, exit status 1"},
      {{.timed_out = true},
       "service error firewalld, 0, Timeout after 180 second when running: " + kShowFirewalld + " []"},
  };
  for (const Case& c : cases) {
    FakeSpawn fake;
    fake.On("systemctl", c.answer);
    // Both captures keep output out of the test's own streams; only the console text is checked.
    olog::ScopedLogCapture log;
    olog::ScopedConsoleCapture console;
    EXPECT_FALSE(NewService("firewalld"));
    EXPECT_EQ(console.out(), c.printed);
  }
}

TEST(FirewallPortTest, QueryPicksTheToolFromFirewalldAndReadsTheAnswer) {
  struct Case {
    std::string active;
    FakeAnswer query;
    std::string cmd, arg;
    bool open;
  } cases[] = {
      {"active", {.out = "yes\n"}, "firewall-cmd", "--permanent", true},
      {"active", {.out = " yes \n"}, "firewall-cmd", "--permanent", true},
      {"active", {.out = "Yes\n"}, "firewall-cmd", "--permanent", false},
      {"active", {.out = "no\n", .exit_status = 1}, "firewall-cmd", "--permanent", false},
      {"active", {.out = ""}, "firewall-cmd", "--permanent", false},
      {"inactive", {.out = "yes\n"}, "firewall-offline-cmd", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active + " " + c.query.out);
    FakeSpawn fake;
    olog::ScopedLogCapture log;
    FirewalldState(fake, c.active);
    fake.On("firewall", c.query);
    std::optional<FirewallPort> p = NewFirewallPort("2379-2380", "tcp");
    ASSERT_TRUE(p);
    // Exactly two commands run: the unit read, then a single query that does not carry
    // --permanent.
    EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{kShowFirewalld, c.cmd + " --query-port=2379-2380/tcp"}));
    EXPECT_EQ(p->Port, "2379-2380");
    EXPECT_EQ(p->Type, "tcp");
    EXPECT_EQ(p->cmd, c.cmd);
    EXPECT_EQ(p->arg, c.arg);
    EXPECT_EQ(p->Open, c.open);
  }
}

TEST(FirewallPortTest, NoPortWhenFirewalldIsUnreadableOrTheQueryTimesOut) {
  {
    FakeSpawn fake;
    olog::ScopedConsoleCapture console;
    // A unit read with a single property fails NewService, so NewFirewallPort returns nothing
    // without querying.
    fake.On("systemctl", FakeAnswer{.out = "ActiveState=active\n"});
    EXPECT_FALSE(NewFirewallPort("6443", "tcp"));
    EXPECT_EQ(fake.commands_ran().size(), 1u);  // no query without the firewalld state
  }
  {
    FakeSpawn fake;
    olog::ScopedLogCapture log;
    FirewalldState(fake, "active");
    fake.On("firewall-cmd", FakeAnswer{.timed_out = true});
    // Unlike a "no" answer, a timed-out query gives no port at all.
    EXPECT_FALSE(NewFirewallPort("6443", "tcp"));
  }
}

TEST(FirewallPortTest, FixUpTextHasTheRuntimeThenThePersistentLine) {
  FirewallPort online{.Port = "6443", .Type = "tcp", .cmd = "firewall-cmd", .arg = "--permanent"};
  // The text is the runtime add with a trailing space, then the same add with arg appended. With
  // an empty arg, the second line also ends in a space.
  EXPECT_EQ(online.GetFirewallAddPortCommand(),
            "firewall-cmd --add-port=6443/tcp \nfirewall-cmd --add-port=6443/tcp --permanent");
  FirewallPort offline{.Port = "8472", .Type = "udp", .cmd = "firewall-offline-cmd"};
  EXPECT_EQ(offline.GetFirewallAddPortCommand(),
            "firewall-offline-cmd --add-port=8472/udp \nfirewall-offline-cmd --add-port=8472/udp ");
}

TEST(FirewallPortTest, OpenPortRunsThePersistentThenTheRuntimeChange) {
  FakeSpawn fake;
  FirewallPort online{.Port = "6443", .Type = "tcp", .cmd = "firewall-cmd", .arg = "--permanent"};
  // With the default answers every command succeeds.
  ASSERT_TRUE(online.OpenPort());
  FirewallPort offline{.Port = "8472", .Type = "udp", .cmd = "firewall-offline-cmd"};
  ASSERT_TRUE(offline.OpenPort());
  FirewallPort open{.Port = "10250", .Type = "tcp", .cmd = "firewall-cmd", .arg = "--permanent", .Open = true};
  // A port already marked Open runs nothing. Otherwise the persistent add runs first and the
  // runtime add second, and the offline tool runs a single add because its arg is empty.
  ASSERT_TRUE(open.OpenPort());
  // The offline tool gets no empty trailing word.
  EXPECT_EQ(fake.commands_ran(),
            (std::vector<std::string>{"firewall-cmd --add-port=6443/tcp --permanent",
                                      "firewall-cmd --add-port=6443/tcp", "firewall-offline-cmd --add-port=8472/udp"}));
}

TEST(FirewallPortTest, FailedPersistentChangeStopsOpenPortAndOpenPortsCarriesOn) {
  FakeSpawn fake;
  // Only the persistent adds for 6443 and 10250 fail. The 8472 adds fall through to the fake's
  // default answer.
  fake.On("firewall-cmd --add-port=6443/tcp --permanent", FakeAnswer{.err = "Error: INVALID_PORT", .exit_status = 251});
  fake.On("firewall-cmd --add-port=10250/tcp --permanent", FakeAnswer{.exit_status = 1});
  olog::ScopedLogCapture log;
  std::vector<FirewallPort> ports = {
      {.Port = "6443", .Type = "tcp", .cmd = "firewall-cmd", .arg = "--permanent"},
      {.Port = "10250", .Type = "tcp", .cmd = "firewall-cmd", .arg = "--permanent"},
      {.Port = "8472", .Type = "udp", .cmd = "firewall-cmd", .arg = "--permanent"},
  };
  Status first = ports[0].OpenPort();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Failed cmd: firewall-cmd --add-port=6443/tcp --permanent, error: exit status 251");
  EXPECT_NE(log.text().find("Failed cmd: firewall-cmd --add-port=6443/tcp --permanent, error: exit status 251"),
            std::string::npos);
  // A failed persistent add returns before the runtime add is tried.
  EXPECT_EQ(fake.commands_ran().size(), 1u);

  // OpenPorts goes on past each failure and returns the last one, 10250's. 6443 is retried and
  // fails again, while 8472 gets both of its adds.
  Status all = OpenPorts(ports);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Failed cmd: firewall-cmd --add-port=10250/tcp --permanent, error: exit status 1");
  EXPECT_EQ(fake.commands_ran(),
            (std::vector<std::string>{
                "firewall-cmd --add-port=6443/tcp --permanent", "firewall-cmd --add-port=6443/tcp --permanent",
                "firewall-cmd --add-port=10250/tcp --permanent", "firewall-cmd --add-port=8472/udp --permanent",
                "firewall-cmd --add-port=8472/udp"}));
}

TEST(FirewallPortTest, GetPortsGivesTheListOfEachRole) {
  struct Case {
    std::string role;
    std::vector<std::string> ports;
  } cases[] = {
      {"master", {"10255/tcp", "10250/tcp", "8472/udp"}},
      {"worker", {"10255/tcp", "10250/tcp", "8472/udp"}},
      {"ha-master", {"10255/tcp", "10250/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp", "8472/udp"}},
      {"ipvs", {"443/tcp", "53/tcp", "53/udp", "8080/tcp", "6379/tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    FakeSpawn fake;
    FirewalldState(fake, "active");
    // Only 10250 answers yes; every other query reads as closed, and the ipvs list does not
    // include 10250 at all.
    fake.On("firewall-cmd --query-port=10250/tcp", FakeAnswer{.out = "yes"});
    std::vector<std::string> got;
    for (const FirewallPort& p : GetPorts(c.role)) {
      got.push_back(p.Port + "/" + p.Type);
      EXPECT_EQ(p.Open, p.Port == "10250");
    }
    EXPECT_EQ(got, c.ports);
  }
}

TEST(FirewallPortTest, GetPortsLeavesOutPortsThatCouldNotBeQueried) {
  FakeSpawn fake;
  olog::ScopedLogCapture log;
  FirewalldState(fake, "active");
  // A port whose query times out is left out rather than returned as closed, so the worker list
  // drops from three ports to two and keeps its order.
  fake.On("firewall-cmd --query-port=10255/tcp", FakeAnswer{.timed_out = true});
  std::vector<FirewallPort> ports = GetPorts("worker");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Port, "10250");
  EXPECT_EQ(ports[1].Port, "8472");
}

}  // namespace
}  // namespace corvane::checks
