// Whether a node's kubelet package can be moved to the target version.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace corvane::upgrade {

// Compares the target against the kubelet version-release (RpmVersionCompare). Errors: equal,
// "Cluster already upgraded"; target lower, "Kubeadm has lower version than kubelet, upgrade not
// possible". A higher target, or versions the comparison cannot read, succeed.
Status checkUpgradeCompatibility(std::string_view kubelet, std::string_view target);

}  // namespace corvane::upgrade
