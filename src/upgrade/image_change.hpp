// The check both upgrade paths (this master and the others) make before touching the control plane.
#pragma once

#include <string_view>

#include "release/catalogue.hpp"
#include "upgrade/action.hpp"
#include "util/error.hpp"

namespace corvane::upgrade {

struct ImageChange {
  bool changed = false;     // the control-plane images differ (DidImagesChange)
  release::Image release;   // the catalogue row of the target package version
};

// Whether the images change from the kubelet package version to the target one given the version the
// cluster record holds, and the target's catalogue row. On failure prints a line to standard output and
// returns the error: prefix followed by the error text when the change cannot be decided, or
// "[ERROR] finding release data.  " followed by the error text when the target has no row.
Result<ImageChange> checkImageChange(std::string_view kubelet, std::string_view target, std::string_view in_use,
                                     std::string_view prefix);

// Tells the administrator (INFO, in yellow) that the control-plane images stay as they are, so that the
// master keeps its registry and images.
void sayImagesUnchanged(const Action& action);

}  // namespace corvane::upgrade
