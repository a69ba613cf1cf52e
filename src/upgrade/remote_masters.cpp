/*
 * Upgrades the other masters by running commands on each over SSH. upgradeRemoteMasterNodes walks
 * the API's list of remote endpoints and hands each one to upgradeSingleRemoteMaster. That
 * function checks kubelet compatibility, brings kubeadm up to the target with tryInstallKubeadm,
 * and runs kubeadm's upgrade only when checkImageChange reports changed images. It then installs
 * kubelet and kubectl, rewrites the kubelet and etcd settings for the registry and restarts the
 * kubelet. Every command goes through nodeStep, so a failing step stops that master at that point.
 */
#include "upgrade/remote_masters.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "upgrade/compatibility.hpp"
#include "upgrade/health.hpp"
#include "upgrade/image_change.hpp"
#include "upgrade/local_master.hpp"
#include "util/progress.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::upgrade {
namespace {

using utils::ShellWord;

// One command on the master; a failure is logged with both outputs and returned in its own words.
Status nodeStep(const exec::SshConfig& ssh, const std::string& host_port, const std::string& name,
                const std::string& command) {
  // The failure is logged with the command, both outputs and the error, but the returned text
  // carries only stderr and the error.
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, host_port, command);
  if (r.ok()) return Ok();
  olog::Log(fmt::format("{} {} {} {}", command, r.Stdout, r.Stderr, r.error->text()));
  return Fail(fmt::format("Failed to execute command {} on node {}, {} {}", command, name, r.Stderr, r.error->text()));
}

}  // namespace

Status tryInstallKubeadm(std::string_view target, const exec::SshConfig& ssh, const std::string& host_port) {
  auto installed = release::getRemoteRpmVersion(ssh, host_port, "kubeadm");
  if (!installed) return Fail("Failed to get remote kubeadm version");
  // Installs only when the target is higher: a target equal to or lower than the installed version
  // leaves the node alone.
  if (utils::RpmVersionCompare(target, *installed) != 1) return Ok();
  const std::string command = "yum install -y " + ShellWord(fmt::format("kubeadm-{}.el7", target));
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, host_port, command);
  if (r.ok()) return Ok();
  std::string text = fmt::format("Failed to execute command {}, {} {}", command, r.Stderr, r.error->text());
  olog::Out(text + "\n");
  return Fail(std::move(text));
}

Status upgradeSingleRemoteMaster(const kube::KubeAPI& api, const std::string& name, const std::string& address,
                                 std::string_view target, const exec::SshConfig& ssh, std::string_view registry,
                                 const Action& action) {
  const std::string host_port = address + ":22";
  olog::Out(fmt::format("{} the master node: {}\n", action.ing(), name));

  // Compatibility is checked against the node's installed kubelet before anything on the node
  // changes.
  TRY_ASSIGN(const std::string kubelet, release::getRemoteRpmVersion(ssh, host_port, "kubelet"));
  if (!checkUpgradeCompatibility(kubelet, target)) {
    return Fail(fmt::format("Version incompatibility detected at node: {}, kubetlet version {}, target upgraded version {}",
                            name, kubelet, target));
  }
  TRY_STATUS(tryInstallKubeadm(target, ssh, host_port));

  std::string upgrade_cmd = "kubeadm upgrade node experimental-control-plane";
  // Targets below 1.13 use kubeadm upgrade apply with the image tag; 1.13 and above use the
  // control-plane node command.
  if (utils::VersionCompare(TargetBase(target), "1.13") < 0) {
    TRY_ASSIGN(const std::string tag, upgradeImageTag(target));
    upgrade_cmd = fmt::format("kubeadm upgrade apply {} -y --allow-experimental-upgrades", ShellWord(tag));
  }
  auto current = api.GetKubeVersion();
  if (!current) return Fail(fmt::format("Failed to get k8s version from the config map : {}", current.error().text()));
  TRY_ASSIGN(const ImageChange check,
             checkImageChange(kubelet, target, *current, "[ERROR] Checking kubeadm images changed. "));
  // The release row from the image check also supplies the etcd version written into the etcd
  // manifest below.
  const release::Image* rel = &check.release;

  if (check.changed) {
    utils::WaitProgress progress("Upgrading the control plane of " + name);
    TRY_STATUS(nodeStep(ssh, host_port, name, upgrade_cmd));
  } else {
    sayImagesUnchanged(action);
  }
  // Packages come before the setting rewrites, and daemon-reload comes before the kubelet restart
  // so systemd sees changed unit files; a failing step leaves the earlier steps done on the node.
  TRY_STATUS(nodeStep(ssh, host_port, name,
                      fmt::format("yum install -y {} {}", ShellWord(fmt::format("kubelet-{}.el7", target)),
                                  ShellWord(fmt::format("kubectl-{}.el7", target)))));
  TRY_STATUS(nodeStep(ssh, host_port, name,
                      fmt::format("sed -i {} {}", ShellWord(kubeletSysconfigExpr(registry)), paths::kKubeletSysconfig)));
  TRY_STATUS(nodeStep(ssh, host_port, name,
                      fmt::format("sed -i {} {}", ShellWord(etcdImageExpr(registry, rel->Etcd)), paths::kEtcdManifest)));
  TRY_STATUS(nodeStep(ssh, host_port, name, "systemctl daemon-reload"));
  kubeletPause();
  TRY_STATUS(nodeStep(ssh, host_port, name, "systemctl restart kubelet"));

  olog::Out(fmt::format("Successfully {} the master node: {}\n", action.ed(), name));
  return Ok();
}

Status upgradeRemoteMasterNodes(const kube::KubeAPI& api, std::string_view target, const config::ClusterConfig&,
                                std::string_view registry, const Action& action, const exec::SshConfig& ssh) {
  TRY_ASSIGN(const auto masters, api.getRemoteEndpoints());
  Status last = Ok();
  // A failure is printed and kept, and the loop moves on; only the last failure is returned, so
  // earlier ones are visible only in the output.
  for (const kube::MasterAPIEndpoint& m : masters) {
    Status st = upgradeSingleRemoteMaster(api, m.nodeName, m.endPoint.AdvertiseAddress, target, ssh, registry, action);
    if (!st) {
      olog::Out(st.error().text() + "\n");
      last = st;
    }
  }
  return last;
}

}  // namespace corvane::upgrade
