// The "kubeadm-config" record: reading, rewriting, and the master endpoints it lists.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "kube/kube_api.hpp"
#include "kube/kube_json.hpp"
#include "kube/kubeadm_config.hpp"
#include "console/log.hpp"
#include "paths.hpp"
#include "release/rpm.hpp"
#include "util/version.hpp"

namespace corvane::kube {
namespace {

std::string ConfigMapPath() {
  return fmt::format("/api/v1/namespaces/{}/configmaps/{}", kKubeSystem, kKubeadmConfigMap);
}

// Each call does its own GET of the whole config map. A missing or non-string entry fails before
// decoding, and Decode then rejects a document whose kind differs from `kind`.
Result<kubeadm::KubeadmObject> ConfigMapEntry(const KubeClient& cli, std::string_view key, std::string_view kind) {
  TRY_ASSIGN(nlohmann::json cm, cli.Get(ConfigMapPath()));
  // The temporary std::string supplies a NUL-terminated key and lives to the end of this
  // expression, which covers the lookup. The returned reference points into cm, not into the
  // temporary.
  const nlohmann::json& entry = JsonAt(cm, {"data", std::string(key).c_str()});
  if (!entry.is_string()) return Fail("Failed to get data from config map");
  return kubeadm::Decode(entry.get<std::string>(), kind);
}

}  // namespace

Result<kubeadm::KubeadmObject> KubeAPI::GetClusterConfig() const {
  return ConfigMapEntry(Cli, kClusterConfigurationKey, kubeadm::kClusterConfigurationKind);
}

Result<kubeadm::KubeadmObject> KubeAPI::getClusterStatus() const {
  return ConfigMapEntry(Cli, kClusterStatusKey, kubeadm::kClusterStatusKind);
}

Result<std::string> KubeAPI::GetImageRepository() const {
  TRY_ASSIGN(kubeadm::KubeadmObject cfg, GetClusterConfig());
  return kubeadm::ImageRepository(cfg);
}

Result<std::string> KubeAPI::GetKubeVersion() const {
  TRY_ASSIGN(kubeadm::KubeadmObject cfg, GetClusterConfig());
  return kubeadm::KubernetesVersion(cfg);
}

namespace {

// The configuration version the installed kubeadm package reads.
Result<std::string_view> InstalledKubeadmFormat() {
  TRY_ASSIGN(std::string version, release::getRPMVersion("kubeadm"));
  const int cmp = utils::VersionCompare(version, "1.13");
  // A result of -1 means older than 1.13, so "1.12.3" selects v1alpha3 and "1.13.0" or later
  // selects v1beta1.
  return (cmp == -1 || cmp == utils::kVersionNotComparable) ? kubeadm::kV1alpha3 : kubeadm::kV1beta1;
}

}  // namespace

Result<std::string> CustomMarshalKubeadmConfigObject(const kubeadm::KubeadmObject& obj) {
  TRY_ASSIGN(std::string_view api, InstalledKubeadmFormat());
  return kubeadm::Encode(obj, api);
}

Status KubeAPI::updatekubeadmConfigmapData(const std::string& cluster_config,
                                           const std::string& cluster_status) const {
  // The body carries only a name and namespace as metadata and no resourceVersion, so the PUT does
  // not keep labels or annotations already stored on the config map.
  nlohmann::json cm = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", kKubeadmConfigMap}, {"namespace", kKubeSystem}}},
      {"data", {{kClusterConfigurationKey, cluster_config}, {kClusterStatusKey, cluster_status}}},
  };
  auto written = Cli.Put(ConfigMapPath(), cm);
  if (!written) return Fail("Failed to upgrade configmap " + written.error().text());
  return Ok();
}

Status KubeAPI::SetImageRepository(std::string_view registry) const {
  // The status is read and encoded before the configuration is touched, and nothing is written
  // unless both texts encode.
  auto status = getClusterStatus();
  if (!status) return Fail("Failed to get Cluster Config " + status.error().text());
  // Both entries are re-encoded at the installed kubeadm's version, so a record stored as v1beta1
  // can be written back as v1alpha3 when the package is older than 1.13.
  TRY_ASSIGN(std::string status_text, CustomMarshalKubeadmConfigObject(*status));
  TRY_ASSIGN(kubeadm::KubeadmObject cfg, GetClusterConfig());
  kubeadm::SetImageRepository(cfg, registry);
  TRY_ASSIGN(std::string cfg_text, CustomMarshalKubeadmConfigObject(cfg));
  return updatekubeadmConfigmapData(cfg_text, status_text);
}

Status KubeAPI::UpgradeKubeadmConfigMap(bool drop_etcd) const {
  auto status = getClusterStatus();
  if (!status) return Fail("Failed to get Cluster Config " + status.error().text());
  std::vector<MasterAPIEndpoint> masters;
  // Failing to list the masters is not fatal. The status keeps the endpoints it already records,
  // and the rewrite then only changes the encoding, plus etcd when drop_etcd is set.
  if (auto found = getMasterEndpoints()) {
    masters = std::move(*found);
  } else {
    olog::Log("Keeping the recorded API endpoints: " + found.error().text());
  }
  // A status whose apiEndpoints is absent or not a mapping aborts here, before anything is
  // written.
  if (!kubeadm::HasAPIEndpoints(*status)) return Fail("APIEndpoints can not be null for a running cluster");

  TRY_ASSIGN(kubeadm::KubeadmObject cfg, GetClusterConfig());
  if (drop_etcd) kubeadm::DropEtcd(cfg);
  TRY_ASSIGN(std::string_view api, InstalledKubeadmFormat());
  TRY_ASSIGN(std::string cfg_text, kubeadm::Encode(cfg, api));

  // Each current master's entry is set or overwritten. Entries for nodes that are no longer listed
  // as masters stay.
  for (const MasterAPIEndpoint& m : masters) kubeadm::SetAPIEndpoint(*status, m.nodeName, m.endPoint);
  // In the version the installed kubeadm reads: kubeadm 1.12's upgrade decodes the status with its own
  // scheme (cmd/kubeadm/app/util/config/cluster.go, getAPIEndpoint), which has no v1beta1.
  TRY_ASSIGN(std::string status_text, kubeadm::Encode(*status, api));
  return updatekubeadmConfigmapData(cfg_text, status_text);
}

Result<std::string> NodeNameFromKubeletConfig(const KubeConfig& kubelet) {
  if (kubelet.cert_pem.empty()) return Fail("invalid kubelet.conf: no client certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kubelet.cert_pem.data(),
                                                                static_cast<int>(kubelet.cert_pem.size())),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    // Clearing the OpenSSL error queue keeps this failed read from leaving an entry behind for
    // later OpenSSL calls.
    ERR_clear_error();
    return Fail("invalid kubelet.conf: the client certificate cannot be read");
  }
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn) <= 0) {
    return Fail("invalid kubelet.conf: the client certificate has no common name");
  }
  constexpr std::string_view kPrefix = "system:node:";
  std::string_view name(cn);
  // The common name must start with "system:node:" and have text after it. "system:node:master-1"
  // gives "master-1", while "system:node:" alone fails.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) {
    return Fail(fmt::format("invalid kubelet.conf: the client certificate is not a node's ({})", name));
  }
  return std::string(name.substr(kPrefix.size()));
}

Result<kubeadm::APIEndpoint> KubeAPI::getLocalEndPoint() const {
  // Running the steps in a lambda lets every failure along the way be logged once, below, before
  // it is returned.
  auto run = [&]() -> Result<kubeadm::APIEndpoint> {
    TRY_ASSIGN(KubeConfig kubelet, LoadKubeConfig(paths::kKubeletConf));
    TRY_ASSIGN(std::string node, NodeNameFromKubeletConfig(kubelet));
    // The ClusterConfiguration is read only as a check and its value is discarded, so an
    // unreadable configuration fails this lookup even though the endpoint comes from the status.
    TRY_STATUS(GetClusterConfig());
    TRY_ASSIGN(kubeadm::KubeadmObject status, getClusterStatus());
    TRY_ASSIGN(auto endpoints, kubeadm::APIEndpoints(status));
    // The node name from the certificate must exactly match a key of the status's apiEndpoints.
    auto it = endpoints.find(node);
    if (it == endpoints.end()) {
      return Fail(fmt::format("failed to get APIEndpoint information for this node ({})", node));
    }
    return it->second;
  };
  auto ep = run();
  if (!ep) olog::Log(ep.error().text());
  return ep;
}

Result<std::vector<MasterAPIEndpoint>> KubeAPI::getMasterEndpoints() const {
  // The local endpoint is read once, and its bind port is copied onto every master, since the node
  // objects give addresses but no API port.
  TRY_ASSIGN(std::vector<nlohmann::json> nodes, getMasterNodes());
  TRY_ASSIGN(kubeadm::APIEndpoint local, getLocalEndPoint());
  std::vector<MasterAPIEndpoint> out;
  for (const nlohmann::json& node : nodes) {
    MasterAPIEndpoint m;
    m.nodeName = JsonText(node, {"metadata", "name"});
    m.endPoint.BindPort = local.BindPort;
    if (const nlohmann::json& addrs = JsonAt(node, {"status", "addresses"}); addrs.is_array()) {
      for (const nlohmann::json& a : addrs) {
        // Each InternalIP overwrites the previous one, so the last one listed wins.
        if (JsonText(a, {"type"}) == "InternalIP") m.endPoint.AdvertiseAddress = JsonText(a, {"address"});
      }
    }
    // A single master without an InternalIP fails the whole list, not just its own entry.
    if (m.endPoint.AdvertiseAddress.empty()) {
      const std::string text = fmt::format("master node {} has no InternalIP address", m.nodeName);
      olog::Log(text);
      return Fail(text);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MasterAPIEndpoint>> KubeAPI::getRemoteEndpoints() const {
  // getMasterEndpoints has already read the local endpoint, and it is read again here, so one call
  // fetches the config map several times.
  TRY_ASSIGN(std::vector<MasterAPIEndpoint> all, getMasterEndpoints());
  TRY_ASSIGN(kubeadm::APIEndpoint local, getLocalEndPoint());
  std::vector<MasterAPIEndpoint> remote;
  for (MasterAPIEndpoint& m : all) {
    // Matching is by endpoint value, not node name. Every master carries the local bind port, so a
    // master whose InternalIP differs from the address recorded for this node in the ClusterStatus
    // is not dropped.
    if (m.endPoint == local) continue;
    remote.push_back(std::move(m));
  }
  return remote;
}

}  // namespace corvane::kube
