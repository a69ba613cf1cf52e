/*
 * Runs the upgrade of a cluster's masters in a fixed order: version check, cluster record, sanity
 * check, API connection, registry choice and validation, and a pull test on every node. Then come
 * the local master, the remote masters, a kubelet restart and the CoreDNS image patch. Each
 * failing step ends the run through Stop, which marks whether the error is shown as it is (final)
 * or inside the generic retry message. The SSH configuration is built only when the record is not
 * single-master, and it is shared by the pull test and the remote master upgrade.
 */
#include "upgrade/cluster_upgrade.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "docker/docker.hpp"
#include "kube/kube_api.hpp"
#include "kube/kubectl.hpp"
#include "config/cluster_config.hpp"
#include "config/node_layout.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/sanity.hpp"
#include "release/catalogue.hpp"
#include "upgrade/compatibility.hpp"
#include "upgrade/local_master.hpp"
#include "upgrade/remote_masters.hpp"
#include "util/retry.hpp"
#include "util/strings.hpp"

namespace corvane::upgrade {
namespace {

std::unexpected<UpgradeFailure> Stop(Error e, bool final = false) {
  return std::unexpected(UpgradeFailure{std::move(e), final});
}

// Tries of the deployment listing below, a second apart.
constexpr int kDeploymentListAttempts = 10;

// Whether the cluster runs kube-dns rather than CoreDNS, from what the API server holds: a "kube-dns"
// deployment and no "coredns" one in kube-system. The local kubelet has just restarted, and this master's
// API server may not answer for a moment: the listing is tried again, a second apart. A cluster whose
// deployments still cannot be listed counts as a CoreDNS cluster, as every cluster did before kube-dns was
// told apart.
bool runsKubeDns(const kube::KubeAPI& api) {
  std::vector<std::string> deployments;
  // deployments is filled only by a listing that succeeds.
  Status listed = utils::RetryOnError(kDeploymentListAttempts, std::chrono::seconds(1), [&]() -> Status {
    auto names = api.ListDeployments(kube::kKubeSystem);
    if (!names) return Fail(names.error());
    deployments = std::move(*names);
    return Ok();
  });
  // If no listing succeeds, the result is false, so the CoreDNS patch still runs.
  if (!listed) return false;
  auto has = [&](std::string_view name) { return std::ranges::find(deployments, name) != deployments.end(); };
  // When both deployments exist, the cluster counts as CoreDNS.
  return has("kube-dns") && !has("coredns");
}

bool registryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == ':' || c == '/';
}

}  // namespace

// An empty registry passes, since there is no character to refuse.
Status checkRegistry(std::string_view registry) {
  for (char c : registry) {
    if (!registryChar(c)) return Fail("invalid registry " + utils::Quote(registry));
  }
  return Ok();
}

Status tryPullImage(std::string_view registry, std::string_view target, const config::ClusterConfig& config,
                    const exec::SshConfig& ssh) {
  auto rel = release::GetReleaseData(target, true);
  if (!rel) {
    olog::Out(fmt::format("[ERROR] finding release data.  {}\n", rel.error().text()));
    return Fail(rel.error());
  }
  const std::string path = "/kube-proxy:" + rel->Release;
  for (const std::string& node : config.Nodes) {
    const std::string failure =
        fmt::format("Failed to pull image kube-proxy:{} from repo {} on node {}", rel->Release, registry, node);
    // This node is recognised by config.MyIp and pulls through the Docker engine directly, without
    // SSH.
    if (node == config.MyIp) {
      if (Status st = docker::TryPullImage(registry, path); !st) {
        olog::Log(st.error().text());
        return Fail(failure);
      }
      continue;
    }
    // Both values are shell-quoted because the line runs in a remote shell; the node is reached on
    // port 22.
    const std::string command = fmt::format("{} docker trypull {} {}", paths::kInstalledBinary,
                                            utils::ShellWord(registry), utils::ShellWord(path));
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, node + ":22", command);
    if (!r.ok()) {
      olog::Log(fmt::format("{} {} {} {}", command, r.Stdout, r.Stderr, r.error->text()));
      return Fail(failure);
    }
  }
  return Ok();
}

UpgradeResult upgradeHACluster(std::string_view kubelet, std::string_view target, std::string_view registry_arg,
                               const Action& action) {
  olog::Out(fmt::format("Kubeadm version: {} Kubelet version: {}\n", target, kubelet));
  // This failure and the API connection failure are final, so they are shown as they are.
  if (Status st = checkUpgradeCompatibility(kubelet, target); !st) return Stop(st.error(), true);

  auto read = config::ReadHaConfigYaml(config::NodeLayout().description());
  if (!read) {
    olog::Log(read.error().text());
    return Stop(read.error());
  }
  config::ClusterConfig config = std::move(*read);
  if (Status st = recovery::CheckSanity(config); !st) return Stop(st.error());

  auto api = kube::NewKubeCli();
  if (!api) return Stop(api.error(), true);
  std::string registry(registry_arg);
  // An empty argument means the registry comes from the cluster's image repository setting.
  if (registry.empty()) {
    auto repo = api->GetImageRepository();
    if (!repo) {
      return Stop(Error(fmt::format("Failed to get image repository from the config map : {}", repo.error().text())));
    }
    registry = *repo;
  }
  if (Status st = checkRegistry(registry); !st) return Stop(st.error());

  olog::Out("Checking repo access\n");
  exec::SshConfig ssh;
  if (!config.SingleMaster) {
    auto made = exec::CreateSSH(config.PrivateKey, config.User);
    if (!made) {
      olog::Log(made.error().text());
      return Stop(made.error());
    }
    ssh = std::move(*made);
  }
  if (Status st = tryPullImage(registry, target, config, ssh); !st) {
    olog::Log(st.error().text());
    return Stop(st.error());
  }

  if (Status st = upgradeLocalMasterNode(target, kubelet, *api, registry, config, action); !st) return Stop(st.error());

  std::size_t masters = 0;
  // Up to five tries with no pause between them.
  Status listed = utils::RetryOnError(5, std::chrono::milliseconds(0), [&]() -> Status {
    auto nodes = api->getMasterNodes();
    if (!nodes) {
      olog::Log("Failed getting master nodes. " + nodes.error().text());
      return Fail(nodes.error());
    }
    masters = nodes->size();
    return Ok();
  });
  if (!listed) return Stop(Error(fmt::format("Failed to get master nodes information: {}", listed.error().text())));

  // The count includes this master, so more than one means at least one remote master.
  if (masters > 1) {
    olog::Out(fmt::format("{} remote master nodes\n", action.ing()));
    if (Status st = upgradeRemoteMasterNodes(*api, target, config, registry, action, ssh); !st) {
      return Stop(Error(fmt::format("Failed to {} other master Nodes: {}", action.word, st.error().text())));
    }
  }

  // The kubelet restarts only after every master has been upgraded.
  exec::CmdResult restarted = exec::Run(exec::kDefaultTimeout, "systemctl", {"restart", "kubelet"});
  if (!restarted.ok()) {
    olog::Out(fmt::format("[ERROR] Failed to restart kubelet {}\n", restarted.error->text()));
    return Stop(*restarted.error);
  }
  // A kube-dns cluster has no CoreDNS deployment to point at the registry (kubeadm keeps kube-dns through
  // an upgrade when the cluster was set up with it).
  if (runsKubeDns(*api)) {
    olog::Msg{.Reason = "This cluster runs kube-dns, not CoreDNS: the CoreDNS image patch is skipped",
              .Color = "Yellow"}
        .Print("INFO");
    // The kube-dns skip counts as success: an empty expected holds no failure.
    return {};
  }
  if (Status st = kube::patchCorednsImage(config.Image); !st) return Stop(st.error());
  return {};
}

}  // namespace corvane::upgrade
