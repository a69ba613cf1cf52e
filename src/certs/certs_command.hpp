// The certs command: one expiry report of the certificates of every node of the cluster, run on a
// master. This master reads its own files; the other masters of the cluster description and the
// workers the API server lists are asked over SSH to run "/usr/bin/corvane certs --node-json", which
// prints that node's own findings (certs/node_report.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::certs {

inline constexpr long long kDefaultWarnDays = 30;
// The first word of the renewal, "certs renew LOCATION" (certs/renew_command.hpp).
inline constexpr std::string_view kRenewWord = "renew";

struct CertsOptions {
  bool json = false;                     // --json
  long long warn_days = kDefaultWarnDays;  // --warn-days=N
  bool node_json = false;                // --node-json (what one node runs on another)
};

// Parses the words after "certs": "--json", "--warn-days=N" (N a whole number, 0 or more; the last one
// given counts) or "--node-json" alone. Fails with
//   "invalid value \"<v>\" for --warn-days: expected a whole number of days, 0 or more" or
//   "unknown option \"<word>\" for certs (expected --json or --warn-days=N)".
Result<CertsOptions> ParseCertsOptions(const std::vector<std::string>& words);

// Runs the command with the words after "certs" and returns the exit status. "renew" and the location
// renew every master's certificates (HandleCertsRenew: 0, or its error); "--node-renew=<step>" alone runs
// this node's step of a renewal (HandleNodeRenew: 0, or its error, also written to standard error).
// Otherwise the report: 0 when every node was read
// and nothing is expired, expiring within the window or unreadable; 1 otherwise. With --node-json it
// prints this node's report line and returns 0. Fails (for the error exit) on an option error or when
// the cluster description "/usr/local/share/kubeadm/run/kubeadm/ha.yaml" cannot be read.
Result<int> HandleCerts(const std::vector<std::string>& words);

}  // namespace corvane::certs
