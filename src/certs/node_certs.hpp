// The certificates one node holds, as that node reads them: every certificate file of the cluster's PKI
// directories, the client certificates embedded in kubeadm's kubeconfigs, and the kubelet's rotated
// client certificate, each with the certificate authority it has to chain to. Private keys are never
// read into what this returns: only certificate blocks are parsed, and nothing of a key reaches a text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::certs {

// One certificate of a node.
struct NodeCert {
  std::string path;     // the file; for a kubeconfig with several users "<file>#<user>"
  std::string subject;  // RFC 2253 form
  std::string issuer;
  std::optional<std::chrono::system_clock::time_point> not_after;  // absent: the file could not be read
  bool chains_to_ca = false;
  std::string ca;      // the CA file it was checked against
  std::string reason;  // why it could not be read, or why it does not chain; empty otherwise

  bool operator==(const NodeCert&) const = default;
};

// The CA file a certificate at path must chain to: etcd's CA for the files of the etcd PKI directory
// and the API server's etcd client certificate, the front proxy's CA for "front-proxy-*" files, the
// cluster's CA for everything else.
std::string CAFor(std::string_view path);

// The certificate of a PEM file (the first CERTIFICATE block; a key beside it is skipped), checked
// against the CA file ca_path. Never fails: a file that cannot be read or parsed gives a NodeCert
// without not_after and with the reason; a missing or unreadable CA gives chains_to_ca false and the
// reason "CA <ca_path>: <why>".
NodeCert ReadCertFile(std::string_view path, std::string_view ca_path);

// The embedded client certificates ("client-certificate-data") of a kubeconfig's users, checked against
// ca_path. A user without embedded data (one that names a file instead) gives nothing; a kubeconfig
// that cannot be read or parsed, or embedded data that is not base64 or no certificate, gives one
// NodeCert with the reason.
std::vector<NodeCert> ReadKubeconfigCerts(std::string_view path, std::string_view ca_path);

// Everything of this node, in this order: "*.crt" of the PKI directory, then of its etcd directory (each
// in name order), then admin.conf, controller-manager.conf, scheduler.conf and kubelet.conf, then the
// kubelet's client certificate file. Files the node does not have are left out (a worker has no PKI
// files but the CA); a directory that cannot be listed for another reason gives one NodeCert with the
// reason.
std::vector<NodeCert> ReadThisNode();

}  // namespace corvane::certs
