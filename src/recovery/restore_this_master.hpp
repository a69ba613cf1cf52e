// This master's restore steps, between its teardown and its start: its files and etcd member put back
// from the backup, then the node checks.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// A full restore, from the backup as the restore's check unpacked it on this machine: "extract.sh <node
// archive>", hooks.etcdFullRestore with the unpacked snapshot, "envcheck.sh", hooks.runCheck ("Failed
// local environment check"). Stops at the first failure, logs it and returns its error.
Status fullLocalRestore(const config::ClusterConfig& c, const std::string& node, const UnpackedBackup& backup,
                        std::string_view supportDir, const DrHooks& hooks);

// A single-node restore of this machine from its node archive, `name` its etcd member name: "extract.sh",
// the kube-proxy pull, "/usr/bin/corvane restoreEtcd <name> <failed>" on the first other master (its
// last complete line of output is the cluster string), FixEtcdManifests with it, "envcheck.sh", RunCheck.
// Stops at the first failure, logs it and returns its error ("no other master to run restoreEtcd on"
// when there is none, "Failed local environment check" when the node check fails).
Status oneNodeLocalRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                           std::string_view supportDir, const std::string& failed, const std::string& name);

}  // namespace corvane::recovery
