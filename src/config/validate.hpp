// Validation of a cluster record before anything is set up.
#pragma once

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::config {

// Checks, in order: an image prefix is set (one trailing "/" is then removed in place), this machine is
// one of the nodes, the kube-proxy mode, and for several masters an odd count of at most 5 (5 prints a
// BETA warning) with either a virtual IP (without --lb) or a load balancer (with --lb). Then prints a
// warning when the installed kubeadm is a technology preview release; a failing package query only
// prints "Failed to validate kubernetes version <error>, continuing cluster setup". Each failure is
// logged and returned with its fixed text.
Status sanityCheck(ClusterConfig* config, bool load_balancer);

}  // namespace corvane::config
