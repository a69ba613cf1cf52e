// The `registry` command word, bound to the release catalogue and the node check suite.
#pragma once

#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace corvane::registry {

// What the product uses: the suite's Dockerd check, the catalogue's latest supported release and
// getKubeReleaseImageVersions.
Deps ProductDeps();
// handleRegistry with ProductDeps (the words after "registry").
Status RegistryCommand(const std::vector<std::string>& words);

}  // namespace corvane::registry
