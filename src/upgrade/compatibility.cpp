/*
 * Maps RpmVersionCompare(target, kubelet) to a verdict: 0 means already upgraded, -1 means the
 * target is older, and any other value passes.
 */
#include "upgrade/compatibility.hpp"

#include "util/version.hpp"

namespace corvane::upgrade {

Status checkUpgradeCompatibility(std::string_view kubelet, std::string_view target) {
  switch (utils::RpmVersionCompare(target, kubelet)) {
    case 0:
      return Fail("Cluster already upgraded");
    case -1:
      return Fail("Kubeadm has lower version than kubelet, upgrade not possible");
    default:
      return Ok();
  }
}

}  // namespace corvane::upgrade
