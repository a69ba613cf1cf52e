// The demonstration's first steps: commands that need no simulated host tools.
#pragma once

#include <string>
#include <vector>

#include "release/catalogue.hpp"

namespace corvane::demo {

struct Step {
  std::string title;
  std::vector<std::string> args;
  bool color = false;    // run with a colour terminal
  bool as_nobody = false;
};

// The release the "supported release" step shows: the catalogue's latest supported one, so the step
// follows the catalogue instead of naming a release that may since have been retired.
inline std::vector<Step> IntroSteps() {
  return {
      {"No command word: the usage text", {}},
      {"A non-root user is refused", {"down"}, false, true},
      {"Images of a supported release", {"image", release::GetLatestSupportedRelease().Release}, true},
      {"A release the catalogue does not support", {"image", "1.11.0"}, true},
      {"dry-run option errors", {"dry-run", "master", "--skip"}},
  };
}

}  // namespace corvane::demo
