/*
 * Holds the addons looked up for the requested names and runs their stages as whole passes. Each
 * stage finishes for every addon before the next stage begins: all lookups, then all package
 * prompts, then all setups. A failure in one stage therefore happens before any addon reaches the
 * next. Deployment is a separate call made later on the same prepared set.
 */
#include "lifecycle/master_addons.hpp"

#include <fmt/format.h>

#include "addons/addon.hpp"
#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::lifecycle {

struct MasterAddons {
  std::vector<addons::Addon> list;
};

Result<std::shared_ptr<MasterAddons>> prepareAddons(const std::vector<std::string>& names,
                                                    const config::ClusterConfig& config) {
  // The shared pointer lets the caller keep the prepared set through node set-up until
  // deployAddons.
  auto prepared = std::make_shared<MasterAddons>();
  for (const std::string& name : names) {
    TRY_ASSIGN(addons::Addon addon, addons::NewAddon(name, config, false));
    prepared->list.push_back(std::move(addon));
  }
  for (const addons::Addon& addon : prepared->list) TRY_STATUS(addon.handleInstallAddonPrompt());
  for (const addons::Addon& addon : prepared->list) TRY_STATUS(addon.handleAddonSetup());
  return prepared;
}

Status deployAddons(MasterAddons& prepared) {
  for (const addons::Addon& addon : prepared.list) {
    // Addons already deployed stay in place after a failure, and the remaining ones are skipped.
    if (Status deployed = addon.handleAddonDeploy(); !deployed) {
      olog::Log(deployed.error().text());
      return deployed;
    }
    olog::Out(fmt::format("[SUCCESS] Deployed Addon {}\n", addon.name));
  }
  return Ok();
}

}  // namespace corvane::lifecycle
