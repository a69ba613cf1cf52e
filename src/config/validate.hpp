// Validation of a cluster record before anything is set up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::config {

// What Validate found: the notices to show (met before the first broken rule) and that rule's text.
struct Findings {
  std::vector<std::string> warnings;
  std::optional<std::string> problem;
};

// Checks, in order and without changing anything: an image location is set, this machine is one of the
// nodes, the kube-proxy mode, and for several masters an odd count of at most 5 (5 adds the warning
// "Deploying 5 master nodes is in BETA") with either a virtual IP (without --lb) or a load balancer
// (with --lb). Stops at the first broken rule. Prints nothing.
Findings Validate(const ClusterConfig& config, bool load_balancer);

// Validate, with its warnings printed ("[WARNING] <text>") and its problem logged and returned. Then
// prints a warning when the installed kubeadm is a technology preview release; a failing package query
// only prints "Failed to validate kubernetes version <error>, continuing cluster setup".
Status sanityCheck(const ClusterConfig& config, bool load_balancer);

}  // namespace corvane::config
