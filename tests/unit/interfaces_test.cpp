#include "net/interfaces.hpp"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

// An address of the cluster description is this host's only when an interface holds that very address:
// a host holding 10.0.0.12 is not the master 10.0.0.1, though the one's text begins with the other's.
TEST(MatchInterfaceTest, TheInterfaceHoldingThatVeryAddress) {
  std::vector<InterfaceAddrs> ifaces = {
      {"lo", {"127.0.0.1/8", "::1/128"}},
      {"eth0", {"10.0.0.12/24"}},
      {"eth1", {"10.1.1.5/24", "fe80::1/64"}},
      {"eth2", {}},
      {"eth3", {"10.0.0.1/24"}},
  };
  struct Case {
    const char* addr;
    const char* want;  // nullptr: not this host's
  } cases[] = {
      {"10.1.1.5", "eth1"},  {"10.0.0.12", "eth0"}, {"10.0.0.1", "eth3"},  {"fe80::1", "eth1"},
      {"fe80:0::1", "eth1"},  // the same IPv6 address written another way
      {"10.0.0.", nullptr},  {"10.0.0.123", nullptr}, {"", nullptr},     {"10.1.1.5/24", nullptr},
      {"192.168.9.9", nullptr},
  };
  for (const Case& c : cases) {
    auto r = MatchInterface(ifaces, c.addr);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.addr << " matched " << *r;
      EXPECT_EQ(r.error().text(), std::string("Interfaces is not found for address ") + c.addr);
    } else {
      ASSERT_TRUE(r) << c.addr;
      EXPECT_EQ(*r, c.want) << c.addr;
    }
  }
  // The host 10.0.0.12 alone is not the master 10.0.0.1.
  auto other = MatchInterface({{"eth0", {"10.0.0.12/24"}}}, "10.0.0.1");
  EXPECT_FALSE(other) << *other;
}

TEST(DefaultRouteTest, PicksTheDefaultRouteWithTheLowestMetric) {
  const char* v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(DefaultRouteInterfaceV4(v4), "eth0");
  EXPECT_EQ(DefaultRouteInterfaceV4("Iface\tDestination\n"), "");
  const char* v6 =
      "00000000000000000000000000000001 80 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000000 00000001 00000000 00200001       lo\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003     eth3\n";
  EXPECT_EQ(DefaultRouteInterfaceV6(v6), "eth3");
}

}  // namespace
}  // namespace corvane::net
