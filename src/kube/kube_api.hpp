// The handle on a cluster's API server, and the cluster-facing operations built on it: nodes, pods,
// the server version, kubeadm's "kubeadm-config" record, master endpoints, bootstrap tokens and join
// command lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/kubeadm_endpoint.hpp"
#include "kube/kubeconfig.hpp"
#include "util/error.hpp"

namespace corvane::kubeadm {
struct KubeadmObject;
}  // namespace corvane::kubeadm

namespace corvane::kube {

inline constexpr std::string_view kKubeSystem = "kube-system";
inline constexpr std::string_view kKubeadmConfigMap = "kubeadm-config";
inline constexpr std::string_view kClusterConfigurationKey = "ClusterConfiguration";
inline constexpr std::string_view kClusterStatusKey = "ClusterStatus";
inline constexpr std::string_view kMasterLabel = "node-role.kubernetes.io/master";
// Bootstrap tokens with this description are never treated as expired.
inline constexpr std::string_view kOwnTokenDescription = "tarsel kubeadm bootstrap token";

// A REST client of one API server, from a kubeconfig's current context. Copyable; holds no connection.
struct KubeClient {
  KubeConfig config;
  // Every request must be answered in full within this time, so a server that stalls cannot hold a
  // command up for ever. The API's answers to our requests are small.
  long timeout_seconds = 30;

  // GET of an API path ("/api/v1/nodes?labelSelector=..."): the decoded JSON body. A non-2xx answer
  // fails with the server's Status message (or "the server responded with status N").
  Result<nlohmann::json> Get(const std::string& path) const;
  // PUT of a JSON body; same result and failures as Get.
  Result<nlohmann::json> Put(const std::string& path, const nlohmann::json& body) const;
};

// A pod's phase ("Running", "Pending", ...).
struct Pod {
  std::string Status;
};

// One master's API endpoint under its node name.
struct MasterAPIEndpoint {
  std::string nodeName;
  kubeadm::APIEndpoint endPoint;
  bool operator==(const MasterAPIEndpoint&) const = default;
};

// One bootstrap token as converted from its secret. The secret part must never be logged.
struct BootstrapToken {
  std::string ID;
  std::string Secret;
  std::string Description;
  std::optional<std::chrono::system_clock::time_point> Expires;
  std::vector<std::string> Usages;  // sorted, e.g. "authentication", "signing"
  std::vector<std::string> Groups;
};

struct KubeAPI {
  KubeClient Cli;

  // Names of all nodes in the server's order.
  Result<std::vector<std::string>> ListAllNodes() const;
  // All node objects in the server's order. Errors are logged and returned.
  Result<std::vector<nlohmann::json>> getAllNodes() const;
  // The master node objects (label "node-role.kubernetes.io/master" with an empty value).
  Result<std::vector<nlohmann::json>> getMasterNodes() const;
  // Names of the master nodes.
  Result<std::vector<std::string>> ListMasterNodes() const;
  // Names of the pods of a namespace.
  Result<std::vector<std::string>> ListPods(std::string_view ns) const;
  // A pod's phase.
  Result<Pod> GetPod(std::string_view ns, std::string_view name) const;
  // Names of the deployments (apps/v1) of a namespace, in the server's order. Errors are logged and
  // returned.
  Result<std::vector<std::string>> ListDeployments(std::string_view ns) const;
  // The server's version before its first "+"; fails when the git version has no "+".
  Result<std::string> GetK8sVersion() const;

  // The "ClusterConfiguration" entry of "kubeadm-config", decoded from either supported version. Fails
  // with "Failed to get data from config map" when the entry is missing.
  Result<kubeadm::KubeadmObject> GetClusterConfig() const;
  // Its image repository and its Kubernetes version.
  Result<std::string> GetImageRepository() const;
  Result<std::string> GetKubeVersion() const;
  // The "ClusterStatus" entry of "kubeadm-config".
  Result<kubeadm::KubeadmObject> getClusterStatus() const;
  // Rewrites the config map with that image repository ("Failed to get Cluster Config %v" when the
  // status cannot be read; "Failed to upgrade configmap %v" when the write fails).
  Status SetImageRepository(std::string_view registry) const;
  // Rewrites the config map for the current masters; drop_etcd removes the etcd settings. The status
  // is always written as v1beta1.
  Status UpgradeKubeadmConfigMap(bool drop_etcd) const;
  // Replaces the stored config map with one holding exactly the two entries (unconditional update).
  Status updatekubeadmConfigmapData(const std::string& cluster_config, const std::string& cluster_status) const;

  // This node's endpoint: its name from the client certificate of "/etc/kubernetes/kubelet.conf", its
  // address and port from the ClusterStatus.
  Result<kubeadm::APIEndpoint> getLocalEndPoint() const;
  // Every master in list order with its "InternalIP" address (the last of several) and this node's
  // bind port. A master without an "InternalIP" address fails.
  Result<std::vector<MasterAPIEndpoint>> getMasterEndpoints() const;
  // The master endpoints except this node's own.
  Result<std::vector<MasterAPIEndpoint>> getRemoteEndpoints() const;

  // The usable bootstrap tokens having every one of the usages, in the server's order. Every token read
  // becomes known to the process (console/known_secrets.hpp).
  Result<std::vector<BootstrapToken>> getBootstrapTokens(const std::vector<std::string>& usages) const;
  // "kubeadm join <host:port> --token <id.secret> --discovery-token-ca-cert-hash sha256:<hex> ..." for
  // the administrator kubeconfig's cluster.
  Result<std::string> getKubeadmWorkerJoinCmd() const;
  // getKubeadmWorkerJoinCmd with up to `attempts` attempts 10 seconds apart.
  Result<std::string> GetKubeadmWorkerJoinCmd(int attempts) const;
  // The worker command with " --experimental-control-plane --ignore-preflight-errors=all".
  Result<std::string> GetKubeadmMasterJoinCmd() const;
};

// Builds the client from a kubeconfig (empty path: "/etc/kubernetes/admin.conf"). Failures are logged.
Result<KubeAPI> NewKubeCli(std::string_view kubeconfig = {});

// The administrator's client: from "/etc/kubernetes/admin-orig.conf" when that file exists (the
// credentials kubeadm first wrote), else from "/etc/kubernetes/admin.conf". Fails as NewKubeCli.
Result<KubeAPI> NewAdminKubeCli();

// Serialises a kubeadm object at the version that suits the installed kubeadm package: "v1alpha3" below
// 1.13 or for a version that cannot be compared, "v1beta1" otherwise. Fails when the package version
// cannot be read.
Result<std::string> CustomMarshalKubeadmConfigObject(const kubeadm::KubeadmObject& obj);

// Converts a bootstrap-token secret (JSON object). Fails for a secret that is not a valid token.
Result<BootstrapToken> BootstrapTokenFromSecret(const nlohmann::json& secret);

// "sha256:<hex>" pins of the subject public key info of every certificate in the PEM text, in order.
// Fails when the text holds no certificate.
Result<std::vector<std::string>> CACertPins(std::string_view pem);

// The node name in a kubelet kubeconfig's client certificate (common name "system:node:<name>").
Result<std::string> NodeNameFromKubeletConfig(const KubeConfig& kubelet);

// The self-test of the hidden "kube" command: lists all nodes and logs their names and count.
Status TestKube();

}  // namespace corvane::kube
