// The options of `dry-run`.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::cli {

struct DryRunOptions {
  std::string node_type;     // "ha-master", "master", "client" or "worker"
  std::string port = "6443"; // API server port, kept as text
  bool ipvs = false;
  bool keepalived = false;
  std::string vip;           // the virtual IP address given with --keepalived=
  bool assume = false;       // repair what can be repaired
};

// Parses the whole argument list (program name first, then "dry-run", the node type and options).
// Errors carry the exact texts the error exit prints.
Result<DryRunOptions> ParseDryRunOptions(const std::vector<std::string>& argv);

}  // namespace corvane::cli
