/*
 * Does the first master's SSH work on each other master. prepareOtherMaster tears the node down,
 * creates directories, sends its files and, without a load balancer, runs the installed binary
 * with -k. joinMaster then makes the node a control-plane member, and verifyMasterNodes counts the
 * masters through the API at the end. Every remote command goes to address:22 through
 * RemoteExecV2. On failure, the log gets the error and the console gets the remote standard error.
 */
#include "lifecycle/other_masters.hpp"


#include <fmt/format.h>

#include "etcd/etcdcli.hpp"
#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "config/remote_files.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

constexpr std::string_view kStartScript = "kubeadm-start-remote.sh";

// One command on another master; a failure is logged, its standard error shown, and returned.
Status remoteStep(const exec::SshConfig& ssh, const std::string& target, const std::string& command) {
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, target, command);
  if (r.ok()) return Ok();
  olog::Log(fmt::format("{} on {}: {}", command, target, r.error->text()));
  // The console line carries two spaces after "[ERROR]" and only the remote standard error, not
  // the error text.
  olog::Out(fmt::format("[ERROR]  {}\n", r.Stderr));
  return Fail(*r.error);
}

}  // namespace

Status prepareOtherMaster(const config::ClusterConfig& config, const std::string& address, const exec::SshConfig& ssh,
                          std::string_view supportDir, std::string_view outDir, std::string_view runDir,
                          bool loadBalancer) {
  const std::string target = address + ":22";
  // etcd-clusters is read from runDir, where the first master's own copy was placed, and written
  // to the same path on the other master.
  std::vector<exec::ConfFiles> files = config::CreateRemoteFiles(address, supportDir, outDir, runDir);
  if (config.isKube1_12()) {
    files.push_back(exec::ConfFiles{.FromFilename = "etcd-clusters", .FromDir = std::string(runDir),
                                    .ToDir = std::string(runDir), .ToFilename = "etcd-clusters", .FileMode = 0644});
  }
  // The remote node is torn down first, so no state from a previous cluster is left when the files
  // arrive.
  TRY_STATUS(remoteStep(ssh, target, fmt::format("{} down --skip", paths::kInstalledBinary)));
  TRY_STATUS(remoteStep(ssh, target, "mkdir -p /etc/kubernetes/pki/etcd"));
  olog::Out(fmt::format("Attempting to send file to:  {}\n", target));
  TRY_STATUS(remoteStep(ssh, target, fmt::format("mkdir -p {}", runDir)));
  // A copy failure is returned as is; CopyFilesToRemote's error is only logged here, and nothing
  // is printed to the console.
  if (Status copied = exec::CopyFilesToRemote(ssh, target, files); !copied) {
    olog::Log(copied.error().text());
    return copied;
  }
  if (!loadBalancer) TRY_STATUS(remoteStep(ssh, target, fmt::format("{} -k", paths::kInstalledBinary)));
  return Ok();
}

Status joinMaster(const config::ClusterConfig& config, const std::string& address, const exec::SshConfig& ssh,
                  etcd::EtcdAPI* etcdApi, std::string_view masterJoinCmd) {
  // kNoProxyEnv ends with a space, so appending gives "env -u ... -u FTP_PROXY <command>".
  std::string command(kNoProxyEnv);
  if (config.isKube1_12()) {
    // The underlying etcd error goes only to the log; the returned message names just the address.
    if (Status added = etcdApi->AddMemberRetry(nullptr, address, 3, 5); !added) {
      olog::Log(added.error().text());
      return Fail(fmt::format("Adding etcd member {} failed ... please try to re-run corvane", address));
    }
    // This path must already exist on the remote master, because the command only runs it.
    command += std::string(paths::kRunDir) + std::string(kStartScript);
  } else {
    // For versions after 1.12, the command comes from HandleMaster's GetKubeadmMasterJoinCmd.
    command += masterJoinCmd;
  }
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, address + ":22", command);
  if (r.ok()) return Ok();
  // The log gets stdout, stderr and the error as three lines; the console gets only stderr.
  olog::Log(fmt::format("[Info] Stdout: {}\n", r.Stdout));
  olog::Log(fmt::format("[INFO] StdErr: {}\n", r.Stderr));
  olog::Log(fmt::format("[INFO] Error:  {}\n", r.error->text()));
  olog::Out(fmt::format("[ERROR]  {}\n", r.Stderr));
  return Fail(*r.error);
}

Status verifyMasterNodes(size_t expected) {
  auto api = kube::NewAdminKubeCli();
  if (!api) {
    olog::Log(api.error().text());
    return Fail(api.error());
  }
  auto masters = api->ListMasterNodes();
  if (!masters) {
    olog::Log(masters.error().text());
    return Fail(masters.error());
  }
  // The match must be exact, so more masters than expected also fails.
  if (masters->size() == expected) return Ok();
  std::string text = fmt::format("Some nodes failed to setup, expecting {}, current available nodes {}, please re-check "
                                 "nodes and re-run setup",
                                 expected, utils::FormatList(*masters));
  olog::Log(text);
  return Fail(text);
}

}  // namespace corvane::lifecycle
