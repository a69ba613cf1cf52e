// The pod-count gate a backup and an upgrade must pass before they change anything.
#pragma once

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Running pods needed: 8 for a single master, 20 otherwise.
inline constexpr int kSingleMasterPods = 8;
inline constexpr int kHaPods = 20;

// The number of pods in "kube-system" whose phase is exactly "Running", asked with the credentials of
// "/etc/kubernetes/admin-orig.conf" when that file exists, otherwise the administrator kubeconfig. A
// client or listing failure is logged and returned (count 0); a failing pod read is logged and returned
// after the pods counted so far (the count is then lost with the error).
Result<int> GetNumRunningPods();

// Succeeds when at least the expected number of pods runs (config.SingleMaster decides which). Errors,
// logged: GetNumRunningPods's, or "Current pods count N (expected M) ... please wait until all pods are
// in Running state".
Status CheckSanity(const config::ClusterConfig& config);

}  // namespace corvane::recovery
