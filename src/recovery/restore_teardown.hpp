// The teardown of a restore: the masters to be rebuilt are cleaned up and their kubelet stopped before
// anything of the backup is put in place.
#pragma once

#include <string>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// For every master of config.Nodes in order: prints "Cleaning up node <node>", then on this machine
// hooks.cleanUp, "systemctl stop kubelet", "systemctl restart docker"; on another master, over SSH,
// "/usr/bin/corvane down --skip", "systemctl stop kubelet", "systemctl restart docker". Stops at the first
// failure and returns its error, logged as "systemctl stop kubelet failed ...", "systemctl restart docker
// failed ..." or "remote <command> error <out> <err> <node>:22 <error>".
Status fullCleanAndStop(const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks);

// The failed master of a single-node restore when it is this machine: the local teardown with
// skip-confirmation set (lifecycle::KubeadmCleanUp(true)); its error is logged and returned.
Status oneNodeLocalCleanUp();

// The failed master of a single-node restore when it is another: "/usr/bin/corvane down --skip" over SSH
// on "<failed>:22"; a failure is logged as "remote kubeadm down error  <out> <err> <failed>:22 <error>".
Status oneNodeRemoteDown(const exec::SshConfig& ssh, const std::string& failed);

}  // namespace corvane::recovery
