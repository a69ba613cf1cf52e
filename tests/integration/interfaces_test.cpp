// Host address look-ups against real interfaces, in a network namespace made for the test.
#include "net/interfaces.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "harness/fakes/command.hpp"

namespace corvane::net {
namespace {

// Moves this (forked death-test) process into a fresh network namespace and runs ip commands there.
void EnterFreshNetwork(const std::vector<std::string>& ip_commands) {
  if (::unshare(CLONE_NEWNET) != 0) std::_Exit(90);
  for (const std::string& cmd : ip_commands) {
    if (testing::RunQuiet({"sh", "-c", "ip " + cmd}) != 0) std::_Exit(91);
  }
}

const std::vector<std::string> kTwoLinks = {
    "link set lo up",
    "link add eth0 type veth peer name peer0", "addr add 10.0.0.12/24 dev eth0",
    "link set eth0 up", "link set peer0 up",
    "link add eth1 type veth peer name peer1", "addr add 10.1.1.5/24 dev eth1",
    "addr add 198.18.0.77/24 dev eth1", "link set eth1 up", "link set peer1 up",
};

// The whole address decides: the host holding 10.0.0.12 does not hold 10.0.0.1.
TEST(InterfacesInNamespaceDeathTest, FindInterfaceUsesSystemOrderAndTheWholeAddress) {
  struct Case {
    const char* addr;
    const char* want;  // nullptr: not found
  } cases[] = {{"10.1.1.5", "eth1"},  {"10.0.0.12", "eth0"}, {"198.18.0.77", "eth1"}, {"127.0.0.1", "lo"},
               {"10.0.0.1", nullptr}, {"", nullptr},          {"192.168.3.3", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          EnterFreshNetwork(kTwoLinks);
          auto r = findInterface(c.addr);
          if (c.want == nullptr) {
            std::_Exit(!r && r.error().text() == std::string("Interfaces is not found for address ") + c.addr ? 0 : 1);
          }
          std::_Exit(r && *r == c.want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.addr;
  }
}

TEST(InterfacesInNamespaceDeathTest, HostIPIsTheDefaultRouteInterfacesAddress) {
  EXPECT_EXIT(
      {
        std::vector<std::string> cmds = kTwoLinks;
        cmds.push_back("route add default via 198.18.0.1 dev eth1");
        EnterFreshNetwork(cmds);
        auto ip = GetHostIP();
        // eth1 carries the default route; either of its addresses is the platform's pick, never eth0's.
        std::_Exit(ip && (*ip == "10.1.1.5" || *ip == "198.18.0.77") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        EnterFreshNetwork(kTwoLinks);
        auto ip = GetHostIP();
        std::_Exit(!ip && ip.error().text().starts_with("Failed to find host interface: ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::net
