// Upgrading the other masters over SSH, one after another.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "upgrade/action.hpp"
#include "util/error.hpp"

namespace corvane::kube {
struct KubeAPI;
}  // namespace corvane::kube

namespace corvane::upgrade {

// Installs the target kubeadm package on the node at host_port when its installed one is lower.
// Errors: "Failed to get remote kubeadm version"; "Failed to execute command C, STDERR ERROR" (also
// printed) when yum fails there.
Status tryInstallKubeadm(std::string_view target, const exec::SshConfig& ssh, const std::string& host_port);

// Upgrades the master named name at address (commands at address:22): its kubelet compatibility, kubeadm
// package, "kubeadm upgrade" when the control-plane images change, kubelet and kubectl packages, kubelet
// and etcd image settings for the registry, and a kubelet reload and restart 15 seconds apart. Values in
// command lines are shell-quoted when needed. Errors: "Version incompatibility detected at node: ...",
// the package look-ups', "Failed to get k8s version from the config map : ...", and for a failing
// command "Failed to execute command C on node N, STDERR ERROR" (logged with both outputs).
Status upgradeSingleRemoteMaster(const kube::KubeAPI& api, const std::string& name, const std::string& address,
                                 std::string_view target, const exec::SshConfig& ssh, std::string_view registry,
                                 const Action& action);

// Upgrades every master the API lists other than this node, in the listed order. A failing master is
// printed and the next one still upgraded. Returns the listing's error, the last master's failure, or
// success.
Status upgradeRemoteMasterNodes(const kube::KubeAPI& api, std::string_view target, const config::ClusterConfig& config,
                                std::string_view registry, const Action& action, const exec::SshConfig& ssh);

}  // namespace corvane::upgrade
