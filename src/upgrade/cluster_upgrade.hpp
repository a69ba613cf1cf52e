// The whole upgrade of a cluster's masters: checks, image access, this master, then the others.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "upgrade/action.hpp"
#include "util/error.hpp"

namespace corvane::upgrade {

// Why the upgrade stopped. A final error is shown as it is; any other is shown inside
// "Failed to <word> the cluster, please try again! <error>".
struct UpgradeFailure {
  Error error;
  bool final = false;
};
using UpgradeResult = std::expected<void, UpgradeFailure>;

// Refuses a registry that holds anything but letters, digits and "._-:/" (it is written into sed
// expressions and remote command lines): "invalid registry <quoted>".
Status checkRegistry(std::string_view registry);

// Makes sure every master of the record can pull the target release's kube-proxy image from the
// registry: this node (config.MyIp) through the Docker engine, the others by running
// "/usr/bin/corvane docker trypull REGISTRY /kube-proxy:RELEASE" there (values shell-quoted when needed).
// Stops at the first node that cannot: "Failed to pull image kube-proxy:R from repo G on node N".
// The release look-up's error is printed and returned.
Status tryPullImage(std::string_view registry, std::string_view target, const config::ClusterConfig& config,
                    const exec::SshConfig& ssh);

// Upgrades the cluster recorded in the run directory to the target version-release: prints both
// versions, checks the local kubelet (final errors "Cluster already upgraded", "Kubeadm has lower version
// than kubelet, upgrade not possible"), reads the record, checks the pod count, connects to the API (a
// failure is final), takes the registry (the given one, else the cluster's image repository), checks that
// every master can pull from it, upgrades this master, then the other masters the API lists, restarts the
// local kubelet and points CoreDNS at the registry; a cluster that runs kube-dns (its "kube-dns" deployment
// and no "coredns" one in kube-system) is not patched, and a line says so. Returns the first failure with the
// texts of its step.
UpgradeResult upgradeHACluster(std::string_view kubelet, std::string_view target, std::string_view registry,
                               const Action& action);

}  // namespace corvane::upgrade
