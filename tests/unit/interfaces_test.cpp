#include "net/interfaces.hpp"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

TEST(MatchInterfaceTest, FirstInterfaceWhosAddressTextBeginsWithTheGivenAddress) {
  std::vector<InterfaceAddrs> ifaces = {
      {"lo", {"127.0.0.1/8", "::1/128"}},
      {"eth0", {"10.0.0.12/24"}},
      {"eth1", {"10.1.1.5/24", "fe80::1/64"}},
      {"eth2", {}},
  };
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {{"10.1.1.5", "eth1"}, {"10.0.0.1", "eth0"}, {"", "lo"}, {"fe80::1", "eth1"}};
  for (const Case& c : cases) {
    auto r = MatchInterface(ifaces, c.addr);
    ASSERT_TRUE(r) << c.addr;
    EXPECT_EQ(*r, c.want);
  }
  auto missing = MatchInterface(ifaces, "192.168.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Interfaces is not found for address 192.168.9.9");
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
