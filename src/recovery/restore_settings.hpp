// What restore steps read from the cluster description, and how they word a failed step's error.
#pragma once

#include <optional>
#include <string>

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// How a master is set up, as the node checks and keepalived of a restore need it.
struct RestoreSettings {
  std::string mode;        // node-check mode: "master" or "ha-master"
  bool keepalived = false; // several masters without an external load balancer
  bool ipvs = false;
  std::string ipvsWord;    // "ipvs" or empty
};

// The settings of the cluster description; never fails.
RestoreSettings settingsOf(const config::ClusterConfig& c);

// The error's text, or "" when there is none (for log lines of steps that may have succeeded).
inline std::string errorText(const std::optional<Error>& e) { return e ? e->text() : ""; }

}  // namespace corvane::recovery
