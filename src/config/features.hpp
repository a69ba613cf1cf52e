// Optional features a cluster description may switch on, and the Kubernetes versions that allow them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::config {

// One optional feature: its name and the lowest Kubernetes version that allows it.
struct Feature {
  std::string Name;
  std::string K8sVersion;
};

// The table of optional features.
const std::vector<Feature>& availableFeatures();

// Parses a "features" text ("name=bool,name=bool", empty items skipped, white space around names and
// values ignored) for the given Kubernetes version. Returns the accepted features by name; a feature set
// to false on a version too old for it is accepted but left out. The first bad item fails with
// "missing bool value for features key:<item>", "invalid value [<v>] for features key: <name>, use
// [true|false] instead", "features: <name> is not a valid feature" or
// "this feature [<name>] requires minimum [<version>] version".
Result<std::map<std::string, bool>> VerifyFeatures(std::string_view features, std::string_view k8s_version);

}  // namespace corvane::config
