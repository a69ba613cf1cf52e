#include "upgrade/health.hpp"

#include <chrono>

#include "console/output.hpp"
#include "recovery/sanity.hpp"
#include "util/retry.hpp"

namespace corvane::upgrade {

Status waitUntilClusterIsHealthy(const config::ClusterConfig& config) {
  olog::Out("Waiting for the cluster to become healthy\n");
  Status st = utils::RetryOnError(kHealthAttempts, std::chrono::seconds(kHealthPauseSeconds), [&]() -> Status {
    olog::Out(".");
    return recovery::CheckSanity(config);
  });
  olog::Out("\n");
  return st;
}

}  // namespace corvane::upgrade
