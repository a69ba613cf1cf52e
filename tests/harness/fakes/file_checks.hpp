// Small file look-ups for test assertions.
#pragma once

#include <string>

namespace corvane::testing {

// The whole content of the file at path, or "" when it cannot be read.
std::string Slurp(const std::string& path);
// The permission bits (07777) of path, or 0 when it cannot be looked up.
unsigned ModeOf(const std::string& path);

}  // namespace corvane::testing
