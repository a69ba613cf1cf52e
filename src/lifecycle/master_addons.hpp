// The addons `up` deploys: checked and prepared before any node changes, deployed once the cluster runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::lifecycle {

// The requested addons, looked up for the description's release and prepared on this node.
struct MasterAddons;

// Looks up every name for the description's release (the first error is returned at once), then asks
// for every missing addon package, then renders every addon's templates; those errors are returned too.
Result<std::shared_ptr<MasterAddons>> prepareAddons(const std::vector<std::string>& names,
                                                    const config::ClusterConfig& config);

// Deploys each addon in order, printing "[SUCCESS] Deployed Addon NAME" after each; the first failure is
// logged and returned.
Status deployAddons(MasterAddons& addons);

}  // namespace corvane::lifecycle
