// The `image` command: prints the images of a supported release.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::release {

// words holds the version as typed (exactly one word). Prints the release's images; returns the
// "%s release not found" error for a deprecated or unknown release.
Status HandleImage(const std::vector<std::string>& words);

}  // namespace corvane::release
