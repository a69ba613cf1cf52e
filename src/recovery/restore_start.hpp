// The start of the rebuilt masters: keepalived where it is used, the container engine and kubelet
// restarted (restore.sh) so the static pods come up from the restored files, and for a single-node restore
// the wait for the rebuilt etcd member to rejoin its cluster.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// This master in a full restore: hooks.keepAlived when keepalived is used ("local keepalived failed
// <error>"), then "restore.sh" ("restore.sh full failed: ..."). Logs and returns the first failure.
Status fullLocalStart(const config::ClusterConfig& c, std::string_view supportDir, std::string_view runDir,
                      const DrHooks& hooks);

// Another master in a full restore, over SSH on "<node>:22": "restore.sh", then "/usr/bin/corvane -k" when
// keepalived is used. Logs and returns the first failure.
Status fullRemoteStart(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                       std::string_view supportDir);

// This master rebuilt alone: lifecycle::KeepAlived when keepalived is used, then "restarting docker,
// kubelet now ..." and "restore.sh". Logs and returns the first failure.
Status oneNodeLocalStart(const config::ClusterConfig& c, std::string_view supportDir, std::string_view runDir);

// Another master rebuilt alone, over SSH on "<failed>:22": "/usr/bin/corvane -k" when keepalived is used,
// then "restarting docker, kubelet at node <failed> ..." and "restore.sh". Logs and returns the first
// failure.
Status oneNodeRemoteStart(const config::ClusterConfig& c, const exec::SshConfig& ssh, std::string_view supportDir,
                          const std::string& failed);

// WaitForRejoin of `failed`'s member as `viewpoint` ("host:port") sees it, over this machine's etcd TLS
// files (CheckEtcdTLSFiles; its error when they are missing).
Status awaitRejoinWithLocalTls(const std::string& viewpoint, const std::string& failed);

}  // namespace corvane::recovery
