// The "etcd-clusters" file of the run directory: the cluster string every master keeps for restores.
#pragma once

#include <string>
#include <string_view>

#include "etcd/etcd_api_fwd.hpp"
#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// When "etcd-clusters" is absent from runDir: takes the cluster string (api.GetEtcdClusterStr with an
// empty name), prints "[INFO] Creating etcd-clusters file: <string>", writes it (no line end added) to a
// temporary file ".etcd-clusters.new" beside the target with mode 0644, copies it under that temporary
// name into the run directory of every other master of config.Nodes (printing "sending file to
// <node>:22" before each) and renames it there ("mv -f" over SSH), and only then renames it into place
// here, so an interrupted run leaves no partial file under the final name on any master and is tried
// again next time. When the file exists (or its status cannot be read for another reason than absence)
// prints "[INFO] file etcd-clusters exist" and does nothing else. Fails with the cluster string's error,
// "etcd member <peer URL> has no name (added but never started); etcd-clusters not written" for a member
// without a name, a write error, or the copy's or remote rename's error (logged); the local temporary
// file is then removed.
Status createEtcdClustersFile(etcd::EtcdAPI& api, const config::ClusterConfig& config, const exec::SshConfig& ssh,
                              std::string_view runDir);

}  // namespace corvane::recovery
