// `corvane certs renew LOCATION`: renews the certificates of every master of the cluster description,
// one master after another, without taking the control plane down:
//   0. every master finishes a renewal a stopped run left behind (the restart step, which does nothing
//      on a node without one), so the cluster is whole before it is backed up;
//   1. the backup into LOCATION, as `corvane backup LOCATION` makes it; nothing is renewed when it fails;
//   2. for each master in the description's order: its files step, its restart step (certs/node_renew.hpp),
//      then until every etcd member answers and the cluster runs its pods again.
// Running the command again after a stop at any point completes the renewal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cluster_config.hpp"
#include "exec/ssh.hpp"
#include "util/error.hpp"

namespace corvane::certs {

// The steps the renewal takes; the product's are ProductRenewSteps, tests record them.
struct RenewSteps {
  std::function<Status(const std::string& location)> backup;
  // A node's step ("files" or "restart"), on this machine or over SSH.
  std::function<Status(const std::string& node, std::string_view step)> node_step;
  std::function<Status()> cluster_healthy;
};

// backup: recovery::HandleDR with "backup" and the location. node_step: this machine's own address runs
// the step here; another master runs "/usr/bin/corvane certs --node-renew=<step>" through RemoteExecV2
// on "<node>:22", its "[INFO]" lines printed here. cluster_healthy: recovery::etcdHealthCheckV2 (every
// member answers), then upgrade::waitUntilClusterIsHealthy.
RenewSteps ProductRenewSteps(const config::ClusterConfig& config, const exec::SshConfig& ssh);

// Runs a node's step on another master over SSH and prints the "[INFO]" lines it printed. Fails with
// "<command> on <node>: <error> <remote error output>".
Status RunRemoteNodeStep(const exec::SshConfig& ssh, const std::string& node, std::string_view step);

// The renewal of the cluster with those steps. Prints "[INFO] Renewing the certificates of <node>" before
// each master and "[SUCCESS] Renewed the certificates of every master" at the end. Fails with "the
// backup into <location> failed; no certificate was renewed: <error>", or "certs renew stopped at
// <node>: <error>; run the same command again to complete the renewal".
Status RenewCluster(const config::ClusterConfig& config, const std::string& location, const RenewSteps& steps);

// The words after "certs renew": exactly one, the backup location (made absolute as backup does).
// Reads the cluster description "/usr/local/share/kubeadm/run/kubeadm/ha.yaml", builds the SSH settings
// for several masters and runs RenewCluster. Fails with "certs renew needs one backup location" or as
// the steps fail.
Status HandleCertsRenew(const std::vector<std::string>& words);

}  // namespace corvane::certs
