// Waiting for the cluster to run its pods again after a master was changed.
#pragma once

#include "config/cluster_config.hpp"
#include "util/error.hpp"

namespace corvane::upgrade {

inline constexpr int kHealthAttempts = 30;
inline constexpr int kHealthPauseSeconds = 5;

// Prints "Waiting for the cluster to become healthy", then up to 30 pod-count checks (CheckSanity), each
// preceded by "." and followed, when it fails, by a 5-second pause through the sleep seam; then an empty
// line. Returns success at the first passing check, otherwise "[ERROR] Failed after 30 attempts, last
// error: <last check's error>".
Status waitUntilClusterIsHealthy(const config::ClusterConfig& config);

}  // namespace corvane::upgrade
