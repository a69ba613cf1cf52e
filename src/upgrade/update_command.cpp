/*
 * Runs the update command on this master. It asks for confirmation, reads an optional registry
 * option and reports the cluster version. It then hands the installed kubeadm and kubelet versions
 * to upgradeHACluster and uses the program's version in the worker instructions.
 */
#include "upgrade/update_command.hpp"

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "console/output.hpp"
#include "release/rpm.hpp"
#include "upgrade/action.hpp"
#include "upgrade/cluster_upgrade.hpp"
#include "util/exit.hpp"
#include "util/prompt.hpp"

namespace corvane::upgrade {

namespace {
constexpr std::string_view kUpdateRegistryOption = "--registry=";
}  // namespace

Status handleUpdate(const std::vector<std::string>& words, std::istream& in) {
  const Action action{words.empty() ? std::string("update") : words.front()};

  // The target is the kubeadm installed here, so both the prompt and the upgrade use that
  // installed version.
  TRY_ASSIGN(const std::string target, release::getRPMVersion("kubeadm"));
  if (!utils::AskForConfirmation(ConfirmationPrompt(action, TargetBase(target)), in)) utils::Exit(1);

  std::string registry;
  if (words.size() == 2) {
    const std::string& option = words[1];
    // The option must start with "--registry" and contain "--registry="; the value is what
    // follows: "--registry=reg:5000/lib" gives reg:5000/lib, while a bare "--registry" prints the
    // usage.
    const std::size_t at = option.find(kUpdateRegistryOption);
    if (!option.starts_with("--registry") || at == std::string::npos) {
      olog::Out(UsageText(action));
      return Fail("Invalid Argument Order. See usage above");
    }
    registry = option.substr(at + kUpdateRegistryOption.size());
  }

  TRY_ASSIGN(const kube::KubeAPI api, kube::NewKubeCli());
  TRY_ASSIGN(const std::string cluster_version, api.GetK8sVersion());
  olog::Out(fmt::format("Kubernetes Cluster Version: {}\n", cluster_version));

  TRY_ASSIGN(const std::string kubelet, release::getRPMVersion("kubelet"));
  TRY_ASSIGN(const std::string program, release::getRPMVersion("corvane"));

  if (UpgradeResult done = upgradeHACluster(kubelet, target, registry, action); !done) {
    // Errors marked final pass through unchanged; others get the retry wording.
    if (done.error().final) return Fail(done.error().error);
    return Fail(fmt::format("Failed to {} the cluster, please try again! {}", action.word, done.error().error.text()));
  }
  olog::Out(fmt::format("The cluster has been {} successfully\n", action.ed()));
  olog::Out(WorkerInstructions(action, target, program) + "\n");
  return Ok();
}

}  // namespace corvane::upgrade
