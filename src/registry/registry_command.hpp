// The `registry` command word, bound to the release catalogue and the node check suite.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.hpp"

namespace corvane::registry {

// The command's line in the usage text.
inline constexpr std::string_view kUsageSynopsis = "registry --to <url> [--from <url> | --local ] --version [vX.X.X]";
inline constexpr std::string_view kUsageDescription = "Used to migrate docker images from one repository to another";

// What the product uses: the suite's Dockerd check, the catalogue's latest supported release and
// getKubeReleaseImageVersions.
Deps ProductDeps();
// handleRegistry with ProductDeps and the given usage exit (the words after "registry").
Status RegistryCommand(const std::vector<std::string>& words, std::function<void()> usage);

}  // namespace corvane::registry
