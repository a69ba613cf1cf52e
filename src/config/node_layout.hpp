// Where a node keeps what corvane installs and writes, as one value: flows that work with these
// directories take it (or the part they need) instead of spelling the paths out.
#pragma once

#include <string>
#include <string_view>

#include "paths.hpp"

namespace corvane::config {

// The cluster description's name in a run directory and in the directory of rendered files.
inline constexpr std::string_view kDescriptionName = "ha.yaml";

// An installed node's directories by default (paths.hpp); every directory ends with "/".
struct NodeLayout {
  // This node's copy of the cluster description and its generated files.
  std::string runDir{paths::kRunDir};
  // Every master's rendered files, made on the first master.
  std::string renderDir{paths::kRunConfigDir};
  // Installed scripts and templates.
  std::string supportDir{paths::kSupportDir};
  std::string kubernetesDir{paths::kKubernetesDir};
  std::string manifestsDir{std::string(paths::kManifestsDir) + "/"};

  // This node's copy of the cluster description: "<runDir>ha.yaml".
  std::string description() const { return runDir + std::string(kDescriptionName); }

  bool operator==(const NodeLayout&) const = default;
};

}  // namespace corvane::config
