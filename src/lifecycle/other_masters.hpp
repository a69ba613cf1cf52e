// The first master's work on the other masters of a highly available control plane: preparing each one
// (teardown, directories, files, keepalived) and joining it, and the final count of masters.
#pragma once

#include <string>
#include <string_view>

#include "etcd/etcd_api_fwd.hpp"
#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::lifecycle {

// The prefix that runs a remote command without the six proxy variables in its environment.
inline constexpr std::string_view kNoProxyEnv =
    "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ftp_proxy -u FTP_PROXY ";

// Prepares the master at address over SSH: "corvane down --skip", "mkdir -p /etc/kubernetes/pki/etcd",
// "Attempting to send file to:  <address>:22", "mkdir -p <runDir>", the copies of CreateRemoteFiles (plus
// "etcd-clusters" for 1.12), and, without a load balancer, "corvane -k". A failed remote command is logged,
// "[ERROR]  <remote standard error>" printed and its error returned; a failed copy is logged and returned.
Status prepareOtherMaster(const config::ClusterConfig& config, const std::string& address, const exec::SshConfig& ssh,
                          std::string_view supportDir, std::string_view outDir, std::string_view runDir, bool loadBalancer);

// Makes the master at address a control-plane member: for 1.12 its etcd member is added first (3
// attempts, wait 5; failure: "Adding etcd member <address> failed ... please try to re-run corvane") and
// the start script sent earlier runs there; for later versions the master join command runs there. Both
// run without proxy variables. A failed command logs its outputs and error, prints "[ERROR]  <standard
// error>" and returns the error.
Status joinMaster(const config::ClusterConfig& config, const std::string& address, const exec::SshConfig& ssh,
                  etcd::EtcdAPI* etcdApi, std::string_view masterJoinCmd);

// Compares expected with the number of master nodes the API reports (kubeconfig admin-orig.conf when it
// exists, else admin.conf). Fails (logged) with "Some nodes failed to setup, expecting N, current
// available nodes [names], please re-check nodes and re-run setup", or with the connection's or listing's error.
Status verifyMasterNodes(size_t expected);

}  // namespace corvane::lifecycle
