/*
 * Builds an addon's record from a release row and derives where its templates live and what they
 * are rendered with. NewAddon picks the Kubernetes version, looks up that release row, checks the
 * name against it and copies the addon's image and package versions from it. templateDir and
 * templateValues then read only the fields set there.
 */
#include "addons/addon.hpp"

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "paths.hpp"

namespace corvane::addons {

std::string Addon::templateDir() const {
  std::string_view version = imageVersion;
  // Only one leading "v" is dropped: name "metrics-server" with imageVersion "v0.3.1" gives
  // "<kAddonDir>/metrics-server/0.3.1".
  if (version.starts_with('v')) version.remove_prefix(1);
  return fmt::format("{}/{}/{}", paths::kAddonDir, name, version);
}

std::map<std::string, std::string> Addon::templateValues() const {
  return {{"IMAGE", fmt::format("{}/{}:{}", imageRegistry, name, imageVersion)}, {"HOSTALIAS", ""}};
}

Result<Addon> NewAddon(std::string_view name, const config::ClusterConfig& config, bool fromCluster) {
  std::string version = config.ImageVersion;
  if (fromCluster) {
    TRY_ASSIGN(kube::KubeAPI api, kube::NewKubeCli());
    // The running cluster's version replaces the configuration's ImageVersion, so the release row
    // follows what is deployed.
    TRY_ASSIGN(version, api.GetK8sVersion());
  }
  TRY_ASSIGN(release::Image row, release::GetRelImage(version));
  TRY_STATUS(row.validateAddonNames({std::string(name)}));
  TRY_ASSIGN(release::AddonInfo info, row.getAddonInfo(name));

  // The registry comes from the configuration, but the image tag and package version come from the
  // release row.
  Addon addon{.name = std::string(name),
              .imageRegistry = config.Image,
              .imageVersion = info.ImageVersion,
              .rpmVersion = info.RpmVersion,
              .releaseInfo = std::move(row)};
  olog::Log(fmt::format("Addon Name:          {}\n", addon.name));
  olog::Log(fmt::format("Addon Image Registry {}\n", addon.imageRegistry));
  olog::Log(fmt::format("Addon Image Version  {}\n", addon.imageVersion));
  olog::Log(fmt::format("Addon RPM Version    {}\n", addon.rpmVersion));
  return addon;
}

}  // namespace corvane::addons
