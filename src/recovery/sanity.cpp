/*
 * Gates on cluster health by counting kube-system pods in phase Running and comparing the count
 * with a fixed threshold chosen by the cluster's master layout.
 */
#include "recovery/sanity.hpp"

#include <system_error>

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"

namespace corvane::recovery {

Result<int> GetNumRunningPods() {
  auto api = kube::NewAdminKubeCli();
  if (!api) {
    olog::Log(api.error().text());
    return Fail(api.error());
  }
  auto pods = api->ListPods(kube::kKubeSystem);
  if (!pods) {
    olog::Log(pods.error().text());
    return Fail(pods.error());
  }
  int running = 0;
  // One GetPod call per listed name, so N pods cost N+1 API calls, and the first failing read
  // aborts the count.
  for (const std::string& name : *pods) {
    auto pod = api->GetPod(kube::kKubeSystem, name);
    if (!pod) {
      olog::Log(pod.error().text());
      return Fail(pod.error());
    }
    if (pod->Status == "Running") ++running;
  }
  return running;
}

Status CheckSanity(const config::ClusterConfig& config) {
  auto running = GetNumRunningPods();
  if (!running) {
    olog::Log(running.error().text());
    return Fail(running.error());
  }
  const int expected = config.SingleMaster ? kSingleMasterPods : kHaPods;
  // For example, a single master with 7 running pods fails with "Current pods count 7 (expected
  // 8)"; 8 or more passes.
  if (*running >= expected) return Ok();
  std::string text = fmt::format(
      "Current pods count {} (expected {}) ... please wait until all pods are in Running state", *running, expected);
  olog::Log(text);
  return Fail(std::move(text));
}

}  // namespace corvane::recovery
