// Which node this is: local interface look-ups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::net {

// One interface as the system lists it, with its addresses in "address/prefix" form.
struct InterfaceAddrs {
  std::string name;
  std::vector<std::string> addrs;
};

// The host's interfaces in index order, each with its IPv4 then IPv6 addresses.
Result<std::vector<InterfaceAddrs>> ListInterfaces();

// The first interface (in the given order) holding the address addr (an IPv4 or IPv6 address without a
// prefix length; IPv6 compared as addresses, not texts); "Interfaces is not found for address <addr>"
// (not logged) when none does, and for a text that is no address. Not a prefix test of the texts: the
// host 10.0.0.12 does not hold 10.0.0.1.
Result<std::string> MatchInterface(const std::vector<InterfaceAddrs>& ifaces, std::string_view addr);

// MatchInterface over the host's own interfaces; a listing failure is logged and returned.
Result<std::string> findInterface(std::string_view addr);

// The host's main address: a global-unicast address of the interface carrying the default route,
// IPv4 preferred. "Failed to find host interface: <reason>" when there is none.
Result<std::string> GetHostIP();

// The interface name of the IPv4 default route in the text of /proc/net/route, or "" when none.
std::string DefaultRouteInterfaceV4(std::string_view proc_net_route);
// The interface name of the IPv6 default route in the text of /proc/net/ipv6_route, or "" when none.
std::string DefaultRouteInterfaceV6(std::string_view proc_net_ipv6_route);

}  // namespace corvane::net
