/*
 * Finds local interfaces and the host's main address using the kernel's own views. Names and
 * addresses come from if_nameindex and getifaddrs, and default routes from the text of
 * /proc/net/route and /proc/net/ipv6_route. ListInterfaces renders each address as
 * "address/prefix" text, and MatchInterface parses that text back to binary before comparing.
 * GetHostIP first picks the interface of the lowest-metric default route, IPv4 before IPv6. It
 * then takes the first up, global-unicast address of that family on that interface. Each C-library
 * list is owned by a unique_ptr with its own free function, so it is released on every return
 * path.
 */
#include "net/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "console/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::net {
namespace {

// An address as its family and bytes, so that two texts of one IPv6 address compare equal.
struct BinaryAddress {
  int family = AF_UNSPEC;
  // 16 bytes fit IPv6; an IPv4 address fills the first 4, so equality compares the family plus all
  // 16 bytes.
  std::array<unsigned char, 16> bytes{};
  bool operator==(const BinaryAddress&) const = default;
};

std::optional<BinaryAddress> ParseAddress(std::string_view text) {
  const std::string s(text);
  BinaryAddress out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes;
  size_t len;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string AddressText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN fits either family's text; the zeroed buffer makes a failed conversion return
  // "".
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool IsGlobalUnicast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    uint8_t first = static_cast<uint8_t>(a >> 24);
    return a != 0 && a != 0xffffffffu && first != 127 && (first & 0xf0) != 0xe0 && (a & 0xffff0000u) != 0xa9fe0000u;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  // Excludes only unspecified, loopback, multicast and fe80::/10 link-local addresses.
  return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
         !IN6_IS_ADDR_LINKLOCAL(&a);
}

}  // namespace

Result<std::vector<InterfaceAddrs>> ListInterfaces() {
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> names(::if_nameindex(), ::if_freenameindex);
  if (!names) return Fail("route ip+net: netlinkrib: " + utils::ErrnoText(errno));
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail("route ip+net: netlinkrib: " + utils::ErrnoText(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> addrs(raw, freeifaddrs);

  std::vector<InterfaceAddrs> out;
  // The name list ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* n = names.get(); n->if_index != 0 || n->if_name != nullptr; ++n) {
    InterfaceAddrs iface{n->if_name, {}};
    // The family loop is outermost, so each interface lists all IPv4 addresses before any IPv6. An
    // interface with no address is still listed, with an empty list.
    for (int family : {AF_INET, AF_INET6}) {
      for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
        // Entries without an address, or of another family or interface, are skipped.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family || iface.name != a->ifa_name) continue;
        iface.addrs.push_back(fmt::format("{}/{}", AddressText(a->ifa_addr), PrefixLength(a->ifa_netmask)));
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

Result<std::string> MatchInterface(const std::vector<InterfaceAddrs>& ifaces, std::string_view addr) {
  // An addr that is not an address skips the search and falls through to the not-found failure.
  if (const std::optional<BinaryAddress> wanted = ParseAddress(addr)) {
    for (const InterfaceAddrs& iface : ifaces) {
      for (const std::string& a : iface.addrs) {
        // Strips "/prefix"; without a '/', find gives npos and the whole text is kept.
        const std::string_view held = std::string_view(a).substr(0, a.find('/'));
        // An unparsable held text yields nullopt, which never equals the engaged wanted.
        if (ParseAddress(held) == wanted) return iface.name;
      }
    }
  }
  return Fail(fmt::format("Interfaces is not found for address {}", addr));
}

Result<std::string> findInterface(std::string_view addr) {
  auto ifaces = ListInterfaces();
  if (!ifaces) {
    olog::Log(ifaces.error().text());
    return Fail(ifaces.error());
  }
  return MatchInterface(*ifaces, addr);
}

std::string DefaultRouteInterfaceV4(std::string_view text) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; a default route has
  // destination and mask 00000000. The lowest metric wins.
  std::string best;
  // -1 marks that no default route has been seen yet; metrics in this file are decimal.
  long best_metric = -1;
  for (const std::string& line : utils::Split(text, "\n")) {
    std::istringstream ss(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // The header line also yields eight words, but its destination "Destination" fails the next
    // test.
    if (!(ss >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // Strictly lower, so among equal metrics the earlier line wins.
    if (best_metric < 0 || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

std::string DefaultRouteInterfaceV6(std::string_view text) {
  // Columns: dest dest_len src src_len next_hop metric refcnt use flags iface.
  std::string best;
  unsigned long best_metric = 0;
  for (const std::string& line : utils::Split(text, "\n")) {
    std::istringstream ss(line);
    std::string dest, dest_len, src, src_len, hop, metric, refcnt, use, flags, iface;
    if (!(ss >> dest >> dest_len >> src >> src_len >> hop >> metric >> refcnt >> use >> flags >> iface)) continue;
    // 32 zero hex digits with length "00" is ::/0; routes through lo are ignored.
    if (dest != std::string(32, '0') || dest_len != "00" || iface == "lo") continue;
    // Metrics here are hexadecimal: "00000400" gives 1024.
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
    if (best.empty() || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

Result<std::string> GetHostIP() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail("Failed to find host interface: " + utils::ErrnoText(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> addrs(raw, freeifaddrs);

  // Returns the first matching address in getifaddrs order, or "" when that interface has none
  // that is up and global.
  auto pick = [&](const std::string& iface, int family) -> std::string {
    for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family || iface != a->ifa_name) continue;
      if ((a->ifa_flags & IFF_UP) && IsGlobalUnicast(a->ifa_addr)) return AddressText(a->ifa_addr);
    }
    return "";
  };
  // A routing table that cannot be read has no default route.
  auto routes = [](std::string_view path) { return utils::ReadWholeFile(path).value_or(""); };
  if (std::string iface = DefaultRouteInterfaceV4(routes("/proc/net/route")); !iface.empty()) {
    if (std::string ip = pick(iface, AF_INET); !ip.empty()) return ip;
  }
  // Reached only when there is no IPv4 default route or its interface yields no usable IPv4
  // address.
  if (std::string iface = DefaultRouteInterfaceV6(routes("/proc/net/ipv6_route")); !iface.empty()) {
    if (std::string ip = pick(iface, AF_INET6); !ip.empty()) return ip;
  }
  return Fail("Failed to find host interface: unable to select an IP from default routes.");
}

}  // namespace corvane::net
