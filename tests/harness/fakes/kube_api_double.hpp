// A test double of the Kubernetes API server: HTTPS (by default on 127.0.0.1, ephemeral port) that serves
// only clients presenting a certificate signed by its own CA, except for the anonymous health paths
// (/healthz, /livez, /readyz) as the real server allows. It serves /version, nodes (label selectors;
// created and deleted as kubelets and kubeadm do), pods (mirror pods posted), deployments (apps/v1: listed, read,
// created, replaced and deleted, as kubeadm deploys its DNS add-on and kubectl patches it), config maps (GET,
// PUT and POST, writes recorded) and secrets (field selector on "type"; created by POST), answering errors as the API server does (a
// Status object with a message). Two paths of its own stand in for what a real cluster keeps in etcd:
// POST /lab/reset empties the state (a new cluster), PUT /lab/version sets the served version (the
// control plane's image after an upgrade); stand-in kubeadm uses them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/fakes/test_pki.hpp"

namespace httplib {
class SSLServer;
}

namespace corvane::testing {

struct KubeApiDoubleOptions {
  std::string bind_address = "127.0.0.1";
  int port = 0;                          // 0: an ephemeral port
  std::vector<std::string> ip_sans;      // addresses the server certificate names besides 127.0.0.1
  std::vector<std::string> dns_sans;     // host names it names besides localhost
  // Lifetimes, in seconds from now, of its CA and of the certificates the CA signs (the server's and the
  // administrator's). A lab plays kubeadm: ten years for the CA, one for the others.
  long ca_seconds = 24 * 3600;
  long cert_seconds = 24 * 3600;
};

class KubeApiDouble {
 public:
  struct Node {
    std::string name;
    std::map<std::string, std::string> labels;
    std::vector<std::pair<std::string, std::string>> addresses;  // {type, address}
  };

  // Starts serving at once; the destructor stops the server.
  explicit KubeApiDouble(KubeApiDoubleOptions options = {});
  ~KubeApiDouble();
  KubeApiDouble(const KubeApiDouble&) = delete;
  KubeApiDouble& operator=(const KubeApiDouble&) = delete;

  // "https://<bind address>:<port>".
  std::string server() const;
  const CertKey& ca() const { return ca_; }
  // The administrator's client certificate (CN "kubernetes-admin", O "system:masters").
  const CertKey& admin() const { return admin_; }

  // A kubeconfig of one context with everything embedded as base64 data.
  std::string Kubeconfig(const CertKey& client, const std::string& ca_pem) const;
  std::string AdminKubeconfig() const { return Kubeconfig(admin_, ca_.cert_pem); }

  // Server state. The version answers "gitVersion".
  void SetVersion(std::string git_version);
  void AddNode(Node node);
  void AddPod(const std::string& ns, const std::string& name, const std::string& phase);
  // A deployment (apps/v1) with nothing but its name and namespace.
  void AddDeployment(const std::string& ns, const std::string& name);
  // Stores a whole config map object (metadata.name and metadata.namespace must be set).
  void PutConfigMap(nlohmann::json config_map);
  // Stores kubeadm's record of the cluster: "kubeadm-config" in "kube-system" with the two documents.
  void PutKubeadmConfig(const std::string& cluster_configuration, const std::string& cluster_status);
  // A secret of the given type with plain-text data (the double encodes it as base64).
  void AddSecret(const std::string& ns, const std::string& name, const std::string& type,
                 const std::map<std::string, std::string>& data);

  // Every deployment as stored (the whole object as created or replaced), in order of creation.
  std::vector<nlohmann::json> Deployments() const;

  // The config map bodies received by PUT, in order.
  std::vector<nlohmann::json> ConfigMapWrites() const;
  // The stored config map, or null.
  nlohmann::json ConfigMap(const std::string& ns, const std::string& name) const;
  // Every node, as registered.
  std::vector<Node> Nodes() const;
  // The version served now.
  std::string Version() const;
  // Every request as "METHOD /path?query", in order.
  std::vector<std::string> Requests() const;

 private:
  void Route();
  void RouteWrites();
  void RouteDeployments();
  void RouteLab();

  KubeApiDoubleOptions options_;
  CertKey ca_;
  CertKey server_cert_;
  CertKey admin_;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::string version_ = "v1.13.5";
  std::vector<Node> nodes_;
  std::vector<nlohmann::json> pods_;
  std::vector<nlohmann::json> deployments_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> config_maps_;
  std::vector<nlohmann::json> secrets_;
  std::vector<nlohmann::json> writes_;
  std::vector<std::string> requests_;
};

// Moves the calling thread (call it from the test's main thread before any other thread starts) into a
// private mount namespace where /etc is an overlay of the host's /etc with a scratch upper layer, and
// makes an empty /etc/kubernetes there. The host's /etc is never written. Done once per process; later
// calls empty /etc/kubernetes again. Aborts when the namespace cannot be made.
void PrivateEtcKubernetes();

}  // namespace corvane::testing
