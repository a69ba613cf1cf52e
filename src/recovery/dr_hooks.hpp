// The steps of backup and restore that reach a cluster service or change the node through other
// subsystems. The commands use the product's steps (ProductDrHooks); tests of the flows replace them.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "etcd/etcd_api_fwd.hpp"
#include "recovery/etcd_trial.hpp"
#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::checks {
struct SystemFeature;
}  // namespace corvane::checks

namespace corvane::recovery {

struct UnpackedBackup;

struct DrHooks {
  // The handle on the local etcd member (etcd::NewEtcdAPI).
  std::function<Result<etcd::EtcdAPI>()> newEtcdAPI;
  // The pod-count gate (CheckSanity).
  std::function<Status(const config::ClusterConfig&)> checkSanity;
  // NewEtcdAPI, then EtcdFullRestore with this node's address and the snapshot; failures logged and
  // returned.
  std::function<Status(const std::string& addr, const std::string& snapshot)> etcdFullRestore;
  // The local teardown with skip-confirmation set (lifecycle::KubeadmCleanUp(true)).
  std::function<Status()> cleanUp;
  // The node check suite with fix-ups (checks::RunCheck); the number of failed checks.
  std::function<int(std::string_view mode, std::string_view port, const checks::SystemFeature&, bool fix,
                    bool singleMaster)>
      runCheck;
  // The local keepalived set-up (lifecycle::KeepAlived with the run directory).
  std::function<Status(std::string_view runDir)> keepAlived;
  // The single-node restore (oneNodeRestore), reading the backup the restore unpacked.
  std::function<Status(const config::ClusterConfig&, const exec::SshConfig&, const UnpackedBackup& backup,
                       std::string_view supportDir, std::string_view runDir, const std::string& failed)>
      oneNodeRestore;
  // The trial restore of a backup's snapshot in the cluster's etcd image (etcd::TrialRestore).
  std::function<Result<etcd::TrialOutcome>(const etcd::TrialRequest&)> trialRestore;
  // Where the restore confirmation is read from (standard input).
  std::istream* in = nullptr;
};

// The product's steps; reads the confirmation from standard input.
DrHooks ProductDrHooks();

}  // namespace corvane::recovery
