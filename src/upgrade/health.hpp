// Waiting for the cluster to run its pods again after a master was changed.
#pragma once

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::upgrade {

inline constexpr int kHealthAttempts = 30;
inline constexpr int kHealthPauseSeconds = 5;
inline constexpr int kKubeletPauseSeconds = 15;

// The 15-second pause between reloading systemd and restarting the kubelet, through the sleep seam, with
// progress shown where the console shows it.
void kubeletPause();

// Prints "Waiting for the cluster to become healthy", then up to 30 pod-count checks (CheckSanity), each
// preceded by "." and followed, when it fails, by a 5-second pause through the sleep seam; then an empty
// line. Progress shows the attempt and the seconds waited. Returns success at the first passing check, otherwise "[ERROR] Failed after 30 attempts, last
// error: <last check's error>".
Status waitUntilClusterIsHealthy(const config::ClusterConfig& config);

}  // namespace corvane::upgrade
