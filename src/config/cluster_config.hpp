// The cluster description file ("ha.yaml") and the working record every lifecycle command uses. A
// description travels Parse (config/parse.hpp) -> Resolve (config/resolve.hpp) -> Validate
// (config/validate.hpp); ReadHaConfigYaml is the first two on a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::config {

// One entry of "clusters", as the file holds it. Every field is a text unless stated.
struct Cluster {
  std::string Name;                  // name
  std::string VipIp;                 // vip
  std::vector<std::string> Nodes;    // nodes
  std::string PrivateKey;            // private_key
  std::string User;                  // user
  std::string PodCIDR;               // pod_cidr
  std::string Image;                 // image
  std::string ImageVersion;          // k8sversion
  std::string LoadBalancer;          // load_balancer
  std::string Token;                 // token
  std::string ApiExtraSans;          // apiserver_cert_extra_sans
  std::string ServiceCIDR;           // service_cidr
  std::string ApiBindPort;           // apiserver_bind_port
  std::optional<bool> CoreDNS;       // coredns; left out of a written file when unset
  std::string ApiAddr;               // apiserver_advertise_address
  std::string KproxyMode;            // kube_proxy_mode
  std::string Features;              // features

  bool operator==(const Cluster&) const = default;
};

// The whole file.
struct Configuration {
  std::vector<Cluster> Clusters;  // clusters
  int MaxReplicas = 0;            // max_replicas (kept, not used)

  bool operator==(const Configuration&) const = default;
};

// The working record of one cluster, the local node first in Nodes.
struct ClusterConfig {
  std::vector<std::string> Nodes;
  std::string PrivateKey;
  std::string User;
  std::string MyIp;  // the listed node that is an address of this machine; empty when none is
  std::string VipIp;
  std::string PodCIDR;
  std::string Image;
  std::string ImageVersion;
  std::string LoadBalancer;
  std::string Token;
  std::string ApiExtraSans;
  std::string ServiceCIDR;
  std::string ApiBindPort;
  bool CoreDNS = false;
  std::string ApiAddr;
  bool SingleMaster = false;
  std::string KproxyMode;
  std::map<std::string, bool> Features;

  // ImageVersion begins with "v1.12." / "v1.13.".
  bool isKube1_12() const;
  bool isKube1_13() const;
  // KproxyMode is exactly "ipvs" / "iptables".
  bool isIpvsEnabled() const;
  bool isIptablesEnabled() const;
  // A 1.12 or 1.13 version whose third part, read as a decimal number (0 when it is not one), is 10 or
  // more.
  bool isCVEVersion() const;

  bool operator==(const ClusterConfig&) const = default;
};

// Reads the file at path and decodes it (Parse). Fails, after logging, with the file system's error or
// with a text naming the file and the position of bad YAML or of a value of the wrong kind
// ("<path>: line L, column C: ...").
Result<Configuration> loadConfig(std::string_view path);

// The way every flow reads a description, Parse then Resolve: prints "Reading configuration file <path>
// ...", reads the file (loadConfig), makes every entry's bootstrap token known to the process
// (console/known_secrets.hpp) and resolves the description on this host's interfaces
// (net::ListInterfaces; a listing failure is logged and leaves this machine none of the nodes), which
// gives the normalised values (config/normalise.hpp) and the local node first. Does not validate
// (sanityCheck). Errors: the file system's (logged), "empty file" (logged), loadConfig's, VerifyFeatures'
// (not logged).
Result<ClusterConfig> ReadHaConfigYaml(std::string_view path);

// Writes the Configuration as YAML to path, keys in the order of the fields above, with mode 0644. An
// existing file is removed first (a failed removal is only logged). Returns the write error.
Status WriteConfigYaml(const Configuration& config, std::string_view path);

// The YAML text WriteConfigYaml writes.
std::string EncodeConfigYaml(const Configuration& config);

}  // namespace corvane::config
