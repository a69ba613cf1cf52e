// Version comparisons. Results: 1 (a greater), 0 (equal), -1 (a smaller), -2 (not comparable).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane::utils {

inline constexpr int kVersionNotComparable = -2;

// Compares dotted versions ("v1.12.10", "1.13"), each cut at its first "-"; positions beyond the
// shorter operand are not compared. -2 when either part is not an optional "v" and two or three numbers.
int VersionCompare(std::string_view a, std::string_view b);

// Splits "U.V.W-X.Y.Z" (one leading "v" removed) into version and release. Status 0 with the two
// pieces, or -2 (after printing and logging the "Failed to split version" message) with no pieces.
struct RpmVersionParts {
  int status = 0;
  std::string version;
  std::string release;
};
RpmVersionParts GetRpmVersionParts(std::string_view v);

// Compares version-release texts: versions first, then releases, both with VersionCompare.
int RpmVersionCompare(std::string_view a, std::string_view b);

}  // namespace corvane::utils
