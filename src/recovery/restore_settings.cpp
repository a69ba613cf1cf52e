/*
 * Derives a restore's settings purely from the cluster description: the check mode, keepalived
 * (several masters, empty LoadBalancer) and ipvs.
 */
#include "recovery/restore_settings.hpp"

#include "config/cluster_config.hpp"

namespace corvane::recovery {

RestoreSettings settingsOf(const config::ClusterConfig& c) {
  RestoreSettings s;
  s.mode = c.SingleMaster ? "master" : "ha-master";
  s.keepalived = !c.SingleMaster && c.LoadBalancer.empty();
  s.ipvs = c.KproxyMode == "ipvs";
  s.ipvsWord = s.ipvs ? "ipvs" : "";
  return s;
}

}  // namespace corvane::recovery
