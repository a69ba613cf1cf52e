// kubeadm's configuration documents (group "kubeadm.k8s.io", versions "v1alpha3" and "v1beta1").
// A document is held in the v1beta1 shape; every field we do not model is kept as it was read, so a
// read-modify-write loses nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "kube/kubeadm_endpoint.hpp"
#include "util/error.hpp"

namespace corvane::kubeadm {

inline constexpr std::string_view kGroup = "kubeadm.k8s.io";
inline constexpr std::string_view kV1alpha3 = "v1alpha3";
inline constexpr std::string_view kV1beta1 = "v1beta1";

inline constexpr std::string_view kClusterConfigurationKind = "ClusterConfiguration";
inline constexpr std::string_view kClusterStatusKind = "ClusterStatus";
inline constexpr std::string_view kInitConfigurationKind = "InitConfiguration";

// One kubeadm configuration object: its kind and its fields (apiVersion and kind excluded), in the
// v1beta1 shape. Fields is a mapping.
struct KubeadmObject {
  std::string Kind;
  YAML::Node Fields = YAML::Node(YAML::NodeType::Map);
};

// Decodes one YAML document of either supported version. expected_kind, when not empty, must match.
// Fails on malformed YAML, another group or version ("unsupported apiVersion ..."), or another kind.
Result<KubeadmObject> Decode(std::string_view yaml, std::string_view expected_kind = {});

// Encodes the object as a YAML document of kGroup and the given version (kV1alpha3 or kV1beta1),
// converting the fields whose shape differs. Fails for any other version.
Result<std::string> Encode(const KubeadmObject& obj, std::string_view version);

// Cluster configuration fields.
std::string ImageRepository(const KubeadmObject& cfg);
void SetImageRepository(KubeadmObject& cfg, std::string_view repository);
std::string KubernetesVersion(const KubeadmObject& cfg);
// Removes the etcd section (external and local settings).
void DropEtcd(KubeadmObject& cfg);

// Cluster status: whether it has an API endpoint map at all, its entries (malformed entries fail), and
// setting one entry.
bool HasAPIEndpoints(const KubeadmObject& status);
Result<std::map<std::string, APIEndpoint>> APIEndpoints(const KubeadmObject& status);
void SetAPIEndpoint(KubeadmObject& status, const std::string& node_name, const APIEndpoint& ep);

}  // namespace corvane::kubeadm
