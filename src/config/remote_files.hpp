// The files another master receives before it joins: its own rendered files, the join script, and the
// cluster's certificate authorities, service-account keys and administrator kubeconfig.
#pragma once

#include <string_view>
#include <vector>

#include "exec/ssh.hpp"

namespace corvane::config {

// The fourteen copies for the master at node, in order: from src_dir to dst_dir "ha.yaml", the health-check
// script, "keepalived-<node>", "kubeadm-config-<node>"; "kubeadm-start-remote.sh" from support_dir (0755);
// then the certificate authorities and keys under /etc/kubernetes/pki/ and pki/etcd/ and
// /etc/kubernetes/admin.conf, each to the same place. Certificates are 0644; keys, the kubeconfig and the
// two files that may hold the bootstrap token ("ha.yaml", "kubeadm-config-<node>") are 0600.
std::vector<exec::ConfFiles> CreateRemoteFiles(std::string_view node, std::string_view support_dir,
                                               std::string_view src_dir, std::string_view dst_dir);

}  // namespace corvane::config
