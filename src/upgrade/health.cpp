/*
 * Provides the two waits used around master changes: a bounded loop that reruns the pod-count
 * sanity check until it passes, and a fixed kubelet pause, both with progress shown.
 */
#include "upgrade/health.hpp"

#include <chrono>

#include <fmt/format.h>

#include "console/output.hpp"
#include "recovery/sanity.hpp"
#include "util/clock.hpp"
#include "util/progress.hpp"
#include "util/retry.hpp"

namespace corvane::upgrade {

Status waitUntilClusterIsHealthy(const config::ClusterConfig& config) {
  olog::Out("Waiting for the cluster to become healthy\n");
  utils::WaitProgress progress("Waiting for the cluster to become healthy");
  int attempt = 0;
  Status st = utils::RetryOnError(kHealthAttempts, std::chrono::seconds(kHealthPauseSeconds), [&]() -> Status {
    // attempt is incremented before each check, so the labels run from "1 of 30" to "30 of 30".
    progress.SetLabel(fmt::format("pod count check {} of {}", ++attempt, kHealthAttempts));
    olog::Out(".");
    return recovery::CheckSanity(config);
  });
  olog::Out("\n");
  return st;
}

void kubeletPause() {
  utils::WaitProgress progress("Letting the kubelet settings settle", std::chrono::seconds(kKubeletPauseSeconds));
  utils::Sleep(std::chrono::seconds(kKubeletPauseSeconds));
}

}  // namespace corvane::upgrade
