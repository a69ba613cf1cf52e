// The values every flow reads from a cluster description, worked out once: the defaults of what an entry
// leaves out, the image location as images are named from it, the features as a table.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config.hpp"
#include "util/error.hpp"

namespace corvane::config {

inline constexpr std::string_view kDefaultPodCIDR = "10.244.0.0/16";
inline constexpr std::string_view kDefaultBindPort = "6443";
inline constexpr std::string_view kDefaultProxyMode = "iptables";

// The image location as every flow uses it: without one trailing "/" ("reg/k8s/" is "reg/k8s"), so that
// "<location>/kube-proxy:<version>" names one image whichever flow builds it.
void TrimImageLocation(std::string& image);

// The record a description gives before it is placed on a node (MyIp empty, Nodes in the order listed,
// every entry's nodes one after the other). The other values are the last entry's, with its defaults
// (pod CIDR "10.244.0.0/16", port "6443", mode "iptables", CoreDNS true) and the image location trimmed
// (TrimImageLocation); SingleMaster when that entry lists one node. No entry at all gives an empty
// record, without defaults. Fails with VerifyFeatures' error.
Result<ClusterConfig> Normalise(const Configuration& description);

}  // namespace corvane::config
