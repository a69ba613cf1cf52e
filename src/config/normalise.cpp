/*
 * Folds a parsed description into one ClusterConfig. Every entry's nodes are appended, each scalar
 * value is overwritten by each entry in turn, and empty values take the defaults from
 * normalise.hpp.
 */
#include "config/normalise.hpp"

#include "config/features.hpp"

namespace corvane::config {

void TrimImageLocation(std::string& image) {
  // Only one slash is dropped, so "reg//" becomes "reg/".
  if (!image.empty() && image.back() == '/') image.pop_back();
}

Result<ClusterConfig> Normalise(const Configuration& description) {
  ClusterConfig conf;
  std::string features;
  for (const Cluster& c : description.Clusters) {
    conf.PrivateKey = c.PrivateKey;
    conf.User = c.User;
    conf.VipIp = c.VipIp;
    conf.PodCIDR = c.PodCIDR.empty() ? std::string(kDefaultPodCIDR) : c.PodCIDR;
    conf.Image = c.Image;
    TrimImageLocation(conf.Image);
    conf.ImageVersion = c.ImageVersion;
    conf.LoadBalancer = c.LoadBalancer;
    conf.Token = c.Token;
    conf.ApiExtraSans = c.ApiExtraSans;
    conf.ServiceCIDR = c.ServiceCIDR;
    conf.ApiBindPort = c.ApiBindPort.empty() ? std::string(kDefaultBindPort) : c.ApiBindPort;
    conf.CoreDNS = c.CoreDNS.value_or(true);
    conf.ApiAddr = c.ApiAddr;
    conf.KproxyMode = c.KproxyMode.empty() ? std::string(kDefaultProxyMode) : c.KproxyMode;
    conf.SingleMaster = c.Nodes.size() == 1;
    conf.Nodes.insert(conf.Nodes.end(), c.Nodes.begin(), c.Nodes.end());
    features = c.Features;
  }
  // The features text and image version checked here are the last entry's, so an earlier entry's
  // features are never checked.
  TRY_ASSIGN(conf.Features, VerifyFeatures(features, conf.ImageVersion));
  return conf;
}

}  // namespace corvane::config
