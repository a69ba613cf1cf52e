/*
 * Upgrades the master this command runs on and builds the sed expressions that point the kubelet
 * and etcd at a registry. upgradeImageTag gives the tag for "kubeadm upgrade apply".
 * upgradeLocalMasterNode runs its steps strictly in order, and most failures end the run at once.
 * It updates the kubeadm config map and image repository, then runs the control-plane upgrade only
 * when checkImageChange says the images change. After that it installs the packages, edits the two
 * files, renders and applies the add-ons, restarts the kubelet, and waits for health.
 */
#include "upgrade/local_master.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "kube/kubectl.hpp"
#include "config/cluster_config.hpp"
#include "config/render.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "paths.hpp"
#include "release/catalogue.hpp"
#include "upgrade/health.hpp"
#include "util/progress.hpp"
#include "upgrade/image_change.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::upgrade {
namespace {

// The add-on manifests rendered into kRunConfigDir, applied in this order.
constexpr std::string_view kAddonManifests[] = {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"};

// Installs "<package>-<target>.el7", for example "kubelet-1.13.1-0.el7" for target "1.13.1-0". On
// failure it prints "[ERROR] Failed to install <what> <error>" and returns the runner's error.
Status installPackage(std::string_view package, std::string_view target, std::string_view what) {
  auto r = exec::execCommandAdvanced(0, "yum", {"install", fmt::format("{}-{}.el7", package, target), "-y"});
  if (r) return Ok();
  olog::Out(fmt::format("[ERROR] Failed to install {} {}\n", what, r.error().text()));
  return Fail(r.error());
}

// Runs systemctl with the default time-out and prints the caller's failure text followed by the
// error text before returning it.
Status systemctl(const std::vector<std::string>& args, std::string_view failure) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", args);
  if (r.ok()) return Ok();
  olog::Out(fmt::format("{} {}\n", failure, r.error->text()));
  return Fail(*r.error);
}

}  // namespace

Result<std::string> upgradeImageTag(std::string_view target) {
  return release::GetImageTag("v" + utils::TrimSpace(TargetBase(target)), target);
}

// The g flag and ".*" replace the whole KUBELET_EXTRA_ARGS assignment on every matching line, so
// other extra arguments kept there are lost. For registry "reg:5000" it sets
// "--pod-infra-container-image=reg:5000/pause:3.1".
std::string kubeletSysconfigExpr(std::string_view registry) {
  return fmt::format(
      "s|KUBELET_EXTRA_ARGS=.*|KUBELET_EXTRA_ARGS=\"--fail-swap-on=false --pod-infra-container-image={}/pause:{}\"|g",
      registry, kPauseTag);
}

// Rewrites every line holding "image:" to the one etcd image. For example, "r" and "3.2.24" give
// "image: r/etcd:3.2.24".
std::string etcdImageExpr(std::string_view registry, std::string_view etcd_version) {
  return fmt::format("s|image:.*|image: {}/etcd:{}|g", registry, etcd_version);
}

Status upgradeLocalMasterNode(std::string_view target, std::string_view kubelet, const kube::KubeAPI& api,
                              std::string_view registry, config::ClusterConfig& config, const Action& action) {
  // The tag is resolved first, so a missing catalogue entry returns before the cluster is touched.
  TRY_ASSIGN(const std::string tag, upgradeImageTag(target));

  // True only for a "v1.12." config moving to a "1.13" target. For example, "v1.12.3" to
  // "1.13.1-0" gives true, and "v1.11.5" gives false.
  const bool drop_etcd = config.ImageVersion.starts_with("v1.12.") && target.starts_with("1.13");
  if (Status st = api.UpgradeKubeadmConfigMap(drop_etcd); !st) {
    olog::Out(fmt::format("[ERROR] Failed to {0} the cluster config, please try again to {0}\n", action.word));
    return st;
  }
  if (Status st = api.SetImageRepository(registry); !st) {
    return Fail(fmt::format("Failed to set image repository to configmap {}", st.error().text()));
  }
  // This version, read after the repository change, is passed as the in-use version when deciding
  // whether the images change.
  auto current = api.GetKubeVersion();
  if (!current) return Fail(fmt::format("Failed to get k8s version from the config map : {}", current.error().text()));

  // checkImageChange prints its own error line on failure, so the error is only passed on here.
  TRY_ASSIGN(const ImageChange check,
             checkImageChange(kubelet, target, *current,
                              fmt::format("[ERROR] Checking kubeadm images changed. kubeadm Version: {}, kubelet Version {}. ",
                                          target, kubelet)));
  const release::Image* rel = &check.release;

  if (check.changed) {
    auto applied = [&] {
      // The progress display lives only inside the lambda, so it ends as soon as the command
      // returns.
      utils::WaitProgress progress("kubeadm upgrade apply", std::chrono::seconds(exec::kDefaultTimeout));
      return exec::execCommandAdvanced(0, "kubeadm", {"upgrade", "apply", tag, "-y", "--allow-experimental-upgrades"});
    }();
    if (!applied) {
      // The streaming runner keeps no output of a command that ran out of time.
      olog::Out(fmt::format("[ERROR] kubeadm upgrade apply [] {}\n", applied.error().text()));
      return Fail(applied.error());
    }
  } else {
    sayImagesUnchanged(action);
  }

  TRY_STATUS(installPackage("kubelet", target, "kubetlet"));
  TRY_STATUS(installPackage("kubectl", target, "kubectl"));

  exec::CmdResult sys =
      exec::Run(exec::kDefaultTimeout, "sed", {"-i", kubeletSysconfigExpr(registry), std::string(paths::kKubeletSysconfig)});
  if (!sys.ok()) {
    olog::Out(fmt::format("Failed to change the kubelet sysconfig file, err: {} {} {}\n", sys.error->text(),
                          utils::FormatList(sys.out), utils::FormatList(sys.err)));
    return Fail(*sys.error);
  }
  exec::CmdResult etcd =
      exec::Run(exec::kDefaultTimeout, "sed", {"-i", etcdImageExpr(registry, rel->Etcd), std::string(paths::kEtcdManifest)});
  // A failed etcd manifest edit is logged and printed but not returned, so the upgrade goes on.
  if (!etcd.ok()) {
    const std::string text = fmt::format("Failed to change the etcd image, err: {} {} {}", etcd.error->text(),
                                         utils::FormatList(etcd.out), utils::FormatList(etcd.err));
    olog::Log(text);
    olog::Out(text + "\n");
  }

  // config.Image is set before the add-on files are rendered from config.
  config.Image = std::string(registry);
  if (Status st = config::ReplaceAddOnFiles(config, paths::kRunConfigDir); !st) {
    olog::Log(st.error().text());
    return st;
  }
  olog::Out("Patching flannel and dashboard\n");
  // Manifests are applied one by one, and the first failure returns with the earlier ones already
  // applied.
  for (std::string_view name : kAddonManifests) {
    const std::string path = std::string(paths::kRunConfigDir) + std::string(name);
    if (Status st = kube::KubectlApplyOrDeleteFromFile("apply", path); !st) {
      olog::Log(st.error().text());
      return st;
    }
    olog::Out("   Patched " + path + "\n");
  }

  // The unit files are reloaded before the kubelet restart, so the restart uses them.
  TRY_STATUS(systemctl({"daemon-reload"}, "[ERROR] Failed to reload daemon"));
  kubeletPause();
  TRY_STATUS(systemctl({"restart", "kubelet"}, "[ERROR] Failed to restart kubelet"));

  // The health wait comes last, so a failure here means every earlier step has already been done.
  if (Status st = waitUntilClusterIsHealthy(config); !st) {
    olog::Out(fmt::format("Cluster is not healthy after first control plane node {}. Please try again\n", action.word));
    return st;
  }
  return Ok();
}

}  // namespace corvane::upgrade
