// The kubelet's registry setting (its pause image comes from the cluster's registry) and the kubelet
// restart that makes it take effect.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::lifecycle {

// Which registry file this node takes and where it goes: the drop-in "20-pod-infra-image.conf" in the
// kubelet's drop-in directory (0644) when "/etc/sysconfig/kubelet" does not exist; otherwise
// "kubelet-sysconfig" installed as "/etc/sysconfig/kubelet" (0755), also when the look-up fails.
struct KubeletRegistryFile {
  std::string Generated;  // name of the rendered file
  std::string ToDir;      // destination directory, ending in "/"
  std::string ToFilename;
  mode_t Mode = 0644;
};
KubeletRegistryFile chooseKubeletRegistryFile();

// "systemctl daemon-reload", "systemctl restart kubelet", "systemctl enable kubelet", each through
// exec::Run with the 180-second deadline. Returns the first failure (logged).
Status ReloadKubelet();

// Installs the rendered registry file found in dir on every node of config->Nodes, in order, and reloads
// systemd there. The local node (equal to MyIp) gets a local copy and "systemctl daemon-reload" without
// deadline; any other node, reached at NODE:22 with ssh, an SFTP copy and the reload through
// RemoteExecV2. A failed reload prints "[ERROR] " and its standard error. An empty node list succeeds
// at once. Fails (logged) with the first copy or reload error, with "no cluster configuration" for a
// null config, or with "no SSH settings to reach node NODE" when a remote node is listed and ssh is null.
Status FixImageRegistryV2(std::string_view dir, const config::ClusterConfig* config, const exec::SshConfig* ssh);

}  // namespace corvane::lifecycle
