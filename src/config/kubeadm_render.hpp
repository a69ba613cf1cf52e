// The kubeadm configuration of every master, and the stacked etcd membership of Kubernetes 1.12.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::config {

struct ClusterConfig;

// Mode of the rendered kubeadm configurations: they hold the bootstrap token.
inline constexpr unsigned kKubeadmConfigMode = 0600;

// Renders "kubeadm-config.yaml" (1.12) or "kubeadm-config-v2.yaml" from support_dir once and writes it to
// out_dir as "kubeadm-config-<node>" for every node. Fills in the API port, extra certificate names, the
// service network, the control-plane endpoint and node names, registry, pod network, image tags from the
// release catalogue for the installed kubeadm package, the bootstrap token (a new one when none is set;
// either way known to the process from then on, console/known_secrets.hpp), the DNS add-on (the CoreDNS
// feature gate for 1.12, the DNS type and image tag otherwise) and the kube-proxy mode. Errors: "<item>, please provide proper IP address in the form
// e.g x.x.x.x,y.y.y.y", "Please provide a proper CIDR value i.e x.x.x.x/y", "<nil>, please provide proper
// IP address in the form e.g x.x.x.x/y", the package query's, GetImageTag's, GetReleaseData's (after
// printing "[ERROR] finding release data. <error>"), and read/write errors.
Status ReplaceKubeConf(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir);

// The etcd member list of the masters in order: "etcd<i>=https://<node>:2380" joined by ",", i from 1.
std::string EtcdClusters(const std::vector<std::string>& nodes);

// Completes every master's 1.12 kubeadm configuration in out_dir for its stacked etcd member: its name
// etcd<i>, its address, the members 1..i, and a new cluster for the first master. Then writes the whole
// member list as "etcd-clusters" (no line end, mode 0644). Must follow ReplaceKubeConf.
Status ReplaceEtcdConfV2(const ClusterConfig& config, std::string_view out_dir);

}  // namespace corvane::config
