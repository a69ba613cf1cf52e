/*
 * Dispatches the "addon" command: words[1] picks list, deploy, delete or update, and anything else
 * prints the usage and the unknown operation. list asks the running cluster for its version and
 * shows that release's addons. deploy and delete read the HA configuration named by the option,
 * build the addon from the cluster's version, then run the install prompt, the setup and the
 * chosen step in that order, stopping at the first failure. The prompt's answer is read from the
 * given stream, std::cin by default.
 */
#include "addons/addon_command.hpp"

#include <iostream>

#include <fmt/format.h>

#include "addons/addon.hpp"
#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "release/catalogue.hpp"
#include "util/strings.hpp"

namespace corvane::addons {

const std::string addonUsage =
    "corvane Addon Usage:\n"
    "    addon deploy <Addon> --haconfig=<HA file location>\n"
    "    addon delete <Addon> --haconfig=<HA file location>\n"
    "    addon list\n"
    "\n"
    "Examples:\n"
    "\t# Upgrade cluster with the default registry that was used in the deployment\n"
    "\t$ corvane upgrade\n"
    "\n"
    "\t# Delete metrics server in the cluster\n"
    "\t$ corvane delete metics-server --haconfig=/home/user/ha.yaml\n"
    "\n"
    "\t# List all available addons\n"
    "\t$ corvane list\n";

namespace {

void printUsage() { olog::Out(addonUsage + "\n"); }

// A release row as the log shows it: its fields in order, lists in square brackets.
std::string describeRelease(const release::Image& row) {
  // Each optional addon becomes "{name image-version rpm-version}", e.g. "{metrics-server v0.3.1
  // 0.3.1-2.1.8.el7}".
  std::vector<std::string> addons;
  for (const release::AddonInfo& a : row.OptionalAddons) {
    addons.push_back(fmt::format("{{{} {} {}}}", a.Name, a.ImageVersion, a.RpmVersion));
  }
  // Doubled braces are fmt's escape for literal braces around the thirteen fields.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", row.Release, row.LastestImageTag,
                     row.MaxKubeadmVersion, row.Supported, row.ProductionChannel, row.Deprecated, row.Pause, row.Etcd,
                     row.Flannel, row.KubeDNS, row.CoreDNS, row.Dashboard, utils::FormatList(addons));
}

Status listAddons() {
  TRY_ASSIGN(kube::KubeAPI api, kube::NewKubeCli());
  TRY_ASSIGN(std::string version, api.GetK8sVersion());
  olog::Out(fmt::format("Kubernetes Cluster Version: {}\n", version));
  olog::Log("Kubernetes Version: " + version);
  TRY_ASSIGN(release::Image row, release::GetRelImage(version));
  olog::Log("Release Info: " + describeRelease(row));
  olog::Out(fmt::format("Addons: \n - {}\n", row.getAddonsStr(true)));
  return Ok();
}

Status deployOrDelete(const std::vector<std::string>& words, std::istream& in) {
  // Indices used: the operation at 1, the addon name at 2 and the option at 3, e.g. "addon deploy
  // metrics-server --haconfig=/home/user/ha.yaml".
  if (words.size() != 4) {
    printUsage();
    return Fail("Invalid number of args");
  }
  constexpr std::string_view kOption = "--haconfig=";
  const std::string& option = words[3];
  size_t at = option.find(kOption);
  // The file name is whatever follows the first "--haconfig=", so "--haconfig=" alone passes an
  // empty name to ReadHaConfigYaml.
  if (!option.starts_with("--haconfig") || at == std::string::npos) {
    printUsage();
    return Fail("Invalid Argument Order. See usage above");
  }
  const std::string file = option.substr(at + kOption.size());

  auto config = config::ReadHaConfigYaml(file);
  if (!config) {
    olog::Log(config.error().text());
    return Fail(config.error());
  }
  // true takes the version from the running cluster, so the configuration's ImageVersion does not
  // pick the release here.
  auto addon = NewAddon(words[2], *config, true);
  if (!addon) {
    printUsage();
    return Fail(addon.error());
  }
  TRY_STATUS(addon->handleInstallAddonPrompt(in));
  // Setup runs before either step, and handleAddonDelete runs setup again, so a delete renders the
  // templates twice.
  TRY_STATUS(addon->handleAddonSetup());
  return words[1] == "deploy" ? addon->handleAddonDeploy() : addon->handleAddonDelete();
}

}  // namespace

Status handleAddon(const std::vector<std::string>& words, std::istream& in) {
  // A missing operation becomes "" and falls through to the usage; update and unknown operations
  // return Ok, so only list, deploy and delete can fail.
  const std::string operation = words.size() > 1 ? words[1] : "";
  if (operation == "list") return listAddons();
  if (operation == "deploy" || operation == "delete") return deployOrDelete(words, in);
  if (operation == "update") {
    olog::Out("Not Enabled\n");
    return Ok();
  }
  printUsage();
  olog::Out(fmt::format("Invalid addon operation: {}\n", operation));
  return Ok();
}

Status handleAddon(const std::vector<std::string>& words) { return handleAddon(words, std::cin); }

}  // namespace corvane::addons
