/*
 * Runs the `up` sequence on the first master in a fixed order, where each step depends on the
 * earlier ones. Proxy variables are removed and the node torn down before the description is read.
 * Addons are prepared and every master is checked before any node is changed. The registry file
 * and kubelet reload come before kubeadm init. All other masters are prepared before any of them
 * is joined. The state shared by all steps is the ClusterConfig, read once, the SSH settings and
 * the MasterSetup directories. Every step returns at its first error.
 */
#include "lifecycle/master_setup.hpp"

#include <fmt/format.h>

#include "checks/preflight.hpp"
#include "etcd/etcdcli.hpp"
#include "kube/kube_api.hpp"
#include "kube/kubectl.hpp"
#include "config/cluster_config.hpp"
#include "config/local_files.hpp"
#include "config/node_layout.hpp"
#include "config/prepare.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "lifecycle/keepalived.hpp"
#include "lifecycle/kubeadm_init.hpp"
#include "lifecycle/kubelet.hpp"
#include "lifecycle/master_addons.hpp"
#include "lifecycle/other_masters.hpp"
#include "lifecycle/proxy_env.hpp"
#include "lifecycle/teardown.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

// Logs a failed step's error and hands it back.
template <typename T>
Result<T> Logged(Result<T> r) {
  // The result passes through unchanged, so this can wrap a call inside TRY_ASSIGN or TRY_STATUS.
  if (!r) olog::Log(r.error().text());
  return r;
}

// The first master's own files, copied from the rendered set into its run directory. The description
// and the kubeadm configuration may hold the bootstrap token, so only root reads them.
Status copyFirstMasterFiles(const config::ClusterConfig& c, const MasterSetup& s) {
  struct Copy {
    std::string name;
    mode_t mode;
  };
  // Both files are 0600 because they can hold the bootstrap token; the keepalived files below are
  // 0644.
  std::vector<Copy> copies = {{std::string(config::kDescriptionName), 0600}, {"kubeadm-config-" + c.MyIp, 0600}};
  if (!c.SingleMaster) {
    copies.push_back({"check_apiserver.sh", 0644});
    copies.push_back({"keepalived-" + c.MyIp, 0644});
  }
  if (c.isKube1_12()) copies.push_back({"etcd-clusters", 0644});
  for (const Copy& copy : copies) {
    TRY_STATUS(Logged(config::CopyFile(s.outDir + copy.name, s.runDir + copy.name, copy.mode)));
  }
  return Ok();
}

// The environment script on every master, this one first.
Status runEnvExtra(const config::ClusterConfig& c, const MasterSetup& s, const exec::SshConfig& ssh) {
  const std::string script = s.supportDir + "env-extra.sh";
  // This node runs the script through /bin/sh. Other nodes run the script's path as a remote
  // command, so the file must already be at that path there.
  for (const std::string& node : c.Nodes) {
    if (node == c.MyIp) {
      exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {script});
      if (!r.ok()) {
        olog::Log(fmt::format("local env-extra.sh fail {} {} {}", utils::FormatList(r.out), utils::FormatList(r.err),
                              r.error->text()));
        return Fail(*r.error);
      }
      continue;
    }
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, node + ":22", script);
    if (!r.ok()) {
      olog::Log(fmt::format("remote env-extra.sh fail: {} {} {} {}", r.Stdout, r.Stderr, node, r.error->text()));
      return Fail(*r.error);
    }
  }
  return Ok();
}

}  // namespace

Status HandleMaster(const MasterSetup& s) {
  // Proxy variables are cleared before any command starts, so kubeadm and all later child
  // processes inherit none.
  TRY_STATUS(UnsetenvProxy());
  olog::Out("Cleaning up ...\n");
  // true skips the console confirmation that `down` would ask for.
  TRY_STATUS(KubeadmCleanUp(true));

  TRY_ASSIGN(std::unique_ptr<config::ClusterConfig> cfg,
             config::ReadConfiguration(s.configFile, s.supportDir, s.outDir, s.loadBalancer));
  const config::ClusterConfig& c = *cfg;

  TRY_ASSIGN(std::shared_ptr<MasterAddons> addons, prepareAddons(s.addons, c));

  // A single master reaches no other node: empty settings stand in.
  exec::SshConfig ssh;
  // &ssh is never null in the calls below. With a single master, a Nodes entry other than MyIp
  // would be tried with these empty settings.
  if (!c.SingleMaster) {
    TRY_ASSIGN(ssh, Logged(exec::CreateSSH(c.PrivateKey, c.User)));
  }

  TRY_STATUS(Logged(checks::RunSanityCheck(c, ssh, s.assume, s.supportDir)));
  // Not wrapped in Logged, because FixImageRegistryV2 logs its own failures, as initFirstMaster
  // does.
  TRY_STATUS(FixImageRegistryV2(s.outDir, &c, &ssh));
  TRY_STATUS(copyFirstMasterFiles(c, s));
  if (!s.loadBalancer && !c.SingleMaster) TRY_STATUS(KeepAlived(s.runDir));
  TRY_STATUS(ReloadKubelet());

  TRY_ASSIGN(std::string kubeadmOut, initFirstMaster(c, s.runDir));
  TRY_ASSIGN(std::string joinText, Logged(workerJoinText(c, kubeadmOut)));
  olog::Out(joinText + "\n");

  // Every other master is prepared here before any of them is joined in the loop below.
  for (const std::string& node : c.Nodes) {
    if (node == c.MyIp) continue;
    TRY_STATUS(prepareOtherMaster(c, node, ssh, s.supportDir, s.outDir, s.runDir, s.loadBalancer));
  }

  TRY_ASSIGN(etcd::EtcdAPI etcdApi, Logged(etcd::NewEtcdAPI()));
  TRY_ASSIGN(kube::KubeAPI kubeApi, Logged(kube::NewKubeCli()));
  std::string masterJoinCmd;
  // For 1.12, masterJoinCmd stays empty, because joinMaster uses the etcd member add and the start
  // script instead.
  if (!c.isKube1_12()) {
    olog::Out("Creating master join command\n");
    TRY_ASSIGN(masterJoinCmd, Logged(kubeApi.GetKubeadmMasterJoinCmd()));
  }
  for (const std::string& node : c.Nodes) {
    if (node == c.MyIp) continue;
    olog::Out(fmt::format("Setting up master on {}\n", node));
    TRY_STATUS(joinMaster(c, node, ssh, &etcdApi, masterJoinCmd));
  }

  olog::Out("Installing flannel and dashboard ...\n");
  for (const char* manifest : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
    TRY_STATUS(Logged(kube::KubectlApplyOrDeleteFromFile("apply", s.runDir + "configs/" + manifest)));
  }
  TRY_STATUS(runEnvExtra(c, s, ssh));
  // Nodes includes this master, so three addresses expect exactly three master nodes.
  TRY_STATUS(verifyMasterNodes(c.Nodes.size()));
  TRY_STATUS(deployAddons(*addons));

  // CoreDNS is patched only when all three conditions hold; otherwise the step is skipped
  // silently.
  if (c.isKube1_12() && c.isCVEVersion() && c.CoreDNS) {
    olog::Out("Patching CoreDNS ...\n");
    TRY_STATUS(Logged(kube::patchCorednsImage(c.Image)));
  }
  std::string success = "Your Kubernetes master has initialized successfully!";
  // The extra sentence is added only when Nodes has two or more entries.
  if (c.Nodes.size() > 1) success += " Synchronization between nodes may take a few minutes.";
  olog::Msg{.Reason = success, .Color = "Green"}.Print("SUCCESS");
  return Ok();
}

}  // namespace corvane::lifecycle
