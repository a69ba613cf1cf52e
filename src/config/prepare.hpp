// The preparation `up` runs before touching any node: read and check the cluster description, then
// render every master's files.
#pragma once

#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace corvane::config {

struct ClusterConfig;

// Mode of the copy of the description kept with the rendered files: it may hold the bootstrap token.
inline constexpr unsigned kDescriptionCopyMode = 0600;

// Reads the description at path (ReadHaConfigYaml), creates out_dir with its missing parents (mode 0700:
// the directory holds the token), copies the description there as "ha.yaml", validates it (sanityCheck)
// and renders into out_dir: keepalived files (not for a single master), kubeadm configurations, the 1.12
// etcd membership, the kubelet registry setting and the network manifests. support_dir and out_dir end
// with "/". Returns the record, owned by the caller, or the first error (logged); files written so far stay.
Result<std::unique_ptr<ClusterConfig>> ReadConfiguration(std::string_view path, std::string_view support_dir,
                                                         std::string_view out_dir, bool load_balancer);

// Creates dir and every missing parent with the given mode; existing directories are left as they are.
Status MakeDirectories(std::string_view dir, unsigned mode);

}  // namespace corvane::config
