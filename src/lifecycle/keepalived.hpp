// The keepalived virtual IP on a master: the node's rendered keepalived file completed with the name of
// the interface that carries the node's address, installed with the API server check script under
// /etc/keepalived/, and the keepalived service restarted and enabled.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::lifecycle {

// The node's keepalived file in a run directory and the address its name carries.
struct KeepalivedFile {
  std::string Name;     // the entry name, e.g. "keepalived-10.1.1.5"
  std::string Address;  // the text after the name's first "-", up to the next "-" or the end
};

// The first entry of dir, names in ascending byte order, whose name begins with "keepalived". Fails with
// "no keepalived file found in <dir>" when there is none, "keepalived file <name> does not name a node
// address" when that name holds no "-" or nothing after it, or the listing error
// ("open <dir>: <system text>"). Logs nothing.
Result<KeepalivedFile> findKeepalivedFile(std::string_view dir);

// Reads the keepalived file at path, replaces every "INTERFACE" by iface and writes the result to
// "/etc/keepalived/keepalived.conf" with mode 0644 (created or replaced). Returns the read or write
// error (logged by the file layer).
Status replaceInterface(std::string_view path, std::string_view iface);

// Runs "systemctl restart keepalived", then "systemctl enable keepalived" (180 seconds each). Returns the
// first command's error; enable is not run when restart fails.
Status RunKeepAlived();

// Configures keepalived from the run directory dir (ending in "/"): prints "Configuring keepalived for HA
// ...", finds the node's keepalived file (findKeepalivedFile), the interface carrying its address
// (net::findInterface: "Interfaces is not found for address <address>"), installs the configuration
// (replaceInterface) and dir's "check_apiserver.sh" as "/etc/keepalived/check_apiserver.sh" with mode
// 0755, then RunKeepAlived. Stops at the first failure, logs it and returns it; nothing is installed
// when the file or the interface cannot be found.
Status KeepAlived(std::string_view dir);

}  // namespace corvane::lifecycle
