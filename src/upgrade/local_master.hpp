// Upgrading the master this command runs on, and the node settings every master receives.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "upgrade/action.hpp"
#include "util/error.hpp"

namespace corvane::kube {
struct KubeAPI;
}  // namespace corvane::kube

namespace corvane::upgrade {

// The pause image tag the kubelet setting always names.
inline constexpr std::string_view kPauseTag = "3.1";

// The control-plane image tag for the target version-release: GetImageTag of "v" + the trimmed target
// base and the target. Errors: GetImageTag's.
Result<std::string> upgradeImageTag(std::string_view target);

// The sed expression that points the kubelet's extra arguments at the registry's pause image.
std::string kubeletSysconfigExpr(std::string_view registry);
// The sed expression that points the etcd manifest at the registry's etcd image of that version.
std::string etcdImageExpr(std::string_view registry, std::string_view etcd_version);

// Upgrades this master, in order: the kubeadm config map (etcd settings dropped on the 1.12 to 1.13 step)
// and its image repository, "kubeadm upgrade apply" when the control-plane images change (otherwise an
// INFO message), the kubelet and kubectl packages, the kubelet sysconfig and etcd manifest images
// (a failing etcd edit only prints), the flannel and dashboard manifests rendered for the registry
// (config.Image is set to it) and applied, a kubelet reload and restart 15 seconds apart, and the health
// wait. Returns the first error with the texts of each step; a failure of "kubeadm upgrade apply" or yum
// other than a time-out ends the process inside the streaming runner.
Status upgradeLocalMasterNode(std::string_view target, std::string_view kubelet, const kube::KubeAPI& api,
                              std::string_view registry, config::ClusterConfig& config, const Action& action);

}  // namespace corvane::upgrade
