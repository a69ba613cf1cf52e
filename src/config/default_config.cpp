/*
 * Builds a one-master description for this host and writes it through WriteConfigYaml; the kubeadm
 * package query gives the version written as k8sversion and decides the image path.
 */
#include "config/default_config.hpp"

#include "config/cluster_config.hpp"
#include "registries.hpp"
#include "net/interfaces.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"

namespace corvane::config {

Result<std::string> GetHostKubeadmVersion() {
  TRY_ASSIGN(std::string version, release::GetMajorVersion("kubeadm"));
  return "v" + version;
}

Status WriteDefaultConfig(std::string_view path) {
  TRY_ASSIGN(std::string host, net::GetHostIP());
  Cluster c;
  c.Name = "master";
  c.Nodes = {host};
  c.ApiBindPort = "6443";
  c.PodCIDR = "10.244.0.0/16";
  c.KproxyMode = "iptables";
  // Fields not set here, such as vip and token, are written as empty texts.
  TRY_ASSIGN(c.ImageVersion, GetHostKubeadmVersion());
  c.Image = std::string(kDefaultRegistry) +
            std::string(release::IsVersionTechPreview(c.ImageVersion) ? kDeveloperImagePath : kDefaultImagePath);
  Configuration config;
  config.Clusters.push_back(std::move(c));
  return WriteConfigYaml(config, path);
}

}  // namespace corvane::config
