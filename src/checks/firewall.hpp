// Firewall ports a node needs: which ones, whether firewalld has them open, and opening them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::checks {

// Role key ("client", "ha-master", "ipvs") -> comma-separated "port/protocol" entries. Fixed.
extern const std::map<std::string, std::string> fireWallPorts;

// One port (or hyphenated range) a node needs.
struct FirewallPort {
  std::string Port;   // "6443" or "2379-2380"
  std::string Type;   // "tcp" or "udp"
  std::string cmd;    // "firewall-cmd" when firewalld is active, else "firewall-offline-cmd"
  std::string arg;    // "--permanent" with firewall-cmd, empty otherwise
  bool Open = false;  // the query answered "yes" when the port was created; never refreshed

  // When the port is not Open: runs "<cmd> --add-port=<port>/<type> <arg>" and, when arg is not empty,
  // "<cmd> --add-port=<port>/<type>". The first failing command stops it with the error
  // "Failed cmd: <command>, error: <error>" (also logged). An Open port is left alone.
  Status OpenPort() const;
  // The fix-up text of two lines: "<cmd> --add-port=<p>/<t> \n<cmd> --add-port=<p>/<t> <arg>".
  std::string GetFirewallAddPortCommand() const;
};

// Reads the firewalld unit to pick the tool, then runs "<cmd> --query-port=<port>/<protocol>".
// Returns the port with Open set when the first output line, trimmed, is exactly "yes"; nothing when
// firewalld's state cannot be read or the query gave no output at all (a time-out).
std::optional<FirewallPort> NewFirewallPort(std::string_view port, std::string_view protocol);

// OpenPort on every port in order, carrying on after failures; the error of the last failing port.
Status OpenPorts(const std::vector<FirewallPort>& ports);

// The queried ports of a role: "ha-master" gives the "client" then "ha-master" entries, "ipvs" the "ipvs"
// entries, any other role the "client" entries. Malformed entries and ports that could not be queried
// are left out; duplicates stay.
std::vector<FirewallPort> GetPorts(std::string_view role);

}  // namespace corvane::checks
