// The restore's health check: every master's etcd member probed at once, under one deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The result of probing one master.
struct etcdResponse {
  std::string node;
  std::string stdout_;  // the probe's standard output (the status text for this machine)
  std::string stderr_;  // the remote probe's error output
  std::optional<Error> err;
};

// Time allowed per master of the node list.
inline constexpr std::chrono::seconds kHealthCheckPerMaster{100};

// Probes every master of config.Nodes on a thread of its own: this machine through hooks.newEtcdAPI and
// HealthCheck(1), the others with "corvane etcd status" through RemoteExecV2 on "<node>:22". Waits until
// all have ended or 100 seconds per master have passed on utils::Now, whichever comes first. Returns the
// addresses whose probe failed, in node-list order. Fails with "etcdHealthCheck timeout after <n>
// seconds" (logged); probes still running are abandoned: they own their state (inputs copied, results in
// shared state) and, once abandoned, record nothing more.
Result<std::vector<std::string>> etcdHealthCheckV2(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                                                   const DrHooks& hooks);

}  // namespace corvane::recovery
