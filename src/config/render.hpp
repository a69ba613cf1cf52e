// Files rendered from the installed templates for every master: keepalived, its health check, the kubelet
// registry setting and the network manifests. Templates hold upper-case placeholder words; every
// occurrence of a placeholder is replaced. Read and write failures are logged and returned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace corvane::config {

struct ClusterConfig;

// Length of the random text shared by the masters' keepalived files. keepalived takes at most 8
// characters of a VRRP password and rejects a configuration holding a longer one.
inline constexpr size_t kKeepalivedAuthLength = 8;

// n characters drawn independently and uniformly from "0123456789abcdefghijklmnopqrstuvwxyz" with the
// system's cryptographically secure generator. Fails only when the generator does.
Result<std::string> getRandomString(size_t n);

// Renders one master's keepalived file from the template text: "VIPADDR" by the virtual IP address,
// "STATE" by "MASTER" (position 0) or "BACKUP", "PRIORITY" by "101" (position 0) or "100", "RANDOM" by the
// shared random text; written to dest with mode 0644. random_and_vip holds (random text, virtual IP).
Status replaceKeepAlive(std::string_view tmpl, std::string_view dest,
                        const std::pair<std::string, std::string>& random_and_vip, size_t position);

// Writes "keepalived-<node>" for every node (one random text for all) and "check_apiserver.sh" (mode 0755,
// "VIRTUALIP" and "6443" replaced by the virtual IP and the API port) into out_dir, from the templates
// in support_dir.
Status ReplaceHAConf(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir);

// Writes the kubelet registry setting into out_dir: "20-pod-infra-image.conf" when this node has no
// "/etc/sysconfig/kubelet", "kubelet-sysconfig" otherwise (also when it cannot be looked up), each from the
// template of that name with "REGISTRY" replaced by the image prefix. Mode 0644.
Status ReplacePodImage(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir);

// Renders "flannel-tl.yaml" and "kubernetes-dashboard-self-certs.yaml" from the addon template directory
// into out_dir (mode 0644): the default image prefix becomes the cluster's, flannel's network becomes the
// pod CIDR, and an image prefix that is just the upstream Kubernetes registry host sends flannel to the
// upstream flannel registry.
Status ReplaceAddOnFiles(const ClusterConfig& config, std::string_view out_dir);

}  // namespace corvane::config
