/*
 * Reads one node's certificates into NodeCert values and checks each against the CA file that
 * CAFor picks. ReadThisNode walks the PKI directories through AddDirectory, then the kubeconfigs
 * through ReadKubeconfigCerts, then the kubelet's client file. Every path ends in FromPem, which
 * parses the certificate, reads its CA and records whether the chain holds. A failure at any stage
 * becomes a NodeCert carrying a reason instead of an error, so one bad file does not hide the
 * rest.
 */
#include "certs/node_certs.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "x509/x509.hpp"
#include "kube/kubeconfig.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/yaml_load.hpp"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;

// With the error_code overload an error such as a denied permission reads as absent instead of
// throwing.
bool Present(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Only path, CA and reason are set; the empty not_after is what marks the certificate unreadable.
NodeCert Unreadable(std::string_view path, std::string_view ca, std::string reason) {
  return NodeCert{.path = std::string(path), .ca = std::string(ca), .reason = std::move(reason)};
}

// Fills everything but the path from a certificate's PEM text.
NodeCert FromPem(std::string_view path, std::string_view pem, std::string_view ca_path) {
  auto facts = ReadCertificate(pem);
  if (!facts) return Unreadable(path, ca_path, facts.error().text());
  NodeCert c{.path = std::string(path),
             .subject = facts->subject,
             .issuer = facts->issuer,
             .not_after = facts->not_after,
             .ca = std::string(ca_path)};
  // The CA file is read again for every certificate; if it cannot be read, the parsed expiry is
  // kept but chains_to_ca stays false.
  auto ca = utils::ReadWholeFile(ca_path);
  if (!ca) {
    c.reason = "CA " + std::string(ca_path) + ": " + ca.error().text();
    return c;
  }
  if (Status chained = ChainsTo(facts->pem, *ca); !chained) {
    c.reason = "does not chain to " + std::string(ca_path) + ": " + chained.error().text();
  } else {
    c.chains_to_ca = true;
  }
  return c;
}

// Text of a scalar, or "" for anything else.
std::string ScalarText(const YAML::Node& n) {
  // Maps, sequences and missing keys all give "", which ReadKubeconfigCerts treats as no embedded
  // data.
  if (!n || !n.IsScalar()) return "";
  return n.Scalar();
}

// A missing directory adds nothing; a listing error adds one NodeCert named after the directory,
// with no CA.
void AddDirectory(std::vector<NodeCert>& out, std::string_view dir) {
  if (!Present(dir)) return;
  auto files = utils::GetFiles(dir, ".crt");
  if (!files) {
    out.push_back(Unreadable(dir, "", files.error().text()));
    return;
  }
  for (const utils::FileEntry& f : *files) {
    // Joined by plain concatenation, so dir has to end in a path separator.
    const std::string path = std::string(dir) + f.name;
    out.push_back(ReadCertFile(path, CAFor(path)));
  }
}

}  // namespace

std::string CAFor(std::string_view path) {
  // A raw prefix test: any path under the etcd directory, plus the one API server etcd client file
  // outside it.
  if (utils::HasPrefix(path, paths::kEtcdPkiDir) || path == paths::kApiserverEtcdClientCert) {
    return std::string(paths::kEtcdCA);
  }
  const std::string name = fs::path(path).filename().string();
  // Only the file name is tested, so front-proxy files in any directory use the front proxy's CA.
  if (utils::HasPrefix(name, "front-proxy")) return std::string(paths::kFrontProxyCA);
  return std::string(paths::kClusterCA);
}

NodeCert ReadCertFile(std::string_view path, std::string_view ca_path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) return Unreadable(path, ca_path, text.error().text());
  return FromPem(path, *text, ca_path);
}

std::vector<NodeCert> ReadKubeconfigCerts(std::string_view path, std::string_view ca_path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) return {Unreadable(path, ca_path, text.error().text())};
  auto doc = utils::LoadYaml(*text);
  if (!doc) return {Unreadable(path, ca_path, "not a kubeconfig: " + doc.error().text())};
  const YAML::Node users = (*doc)["users"];
  // A missing users list, or one that is not a sequence, yields no entries and no error.
  if (!users || !users.IsSequence()) return {};

  struct Embedded {
    std::string user;
    std::string data;
  };
  // Collected first so the count is known before naming: a single embedded user keeps the plain
  // path, while users "a" and "b" give "<path>#a" and "<path>#b".
  std::vector<Embedded> embedded;
  for (const YAML::Node& u : users) {
    if (!u.IsMap()) continue;
    const YAML::Node user = u["user"];
    if (!user || !user.IsMap()) continue;
    const std::string data = ScalarText(user["client-certificate-data"]);
    if (!data.empty()) embedded.push_back({ScalarText(u["name"]), data});
  }
  std::vector<NodeCert> out;
  for (const Embedded& e : embedded) {
    const std::string shown = embedded.size() == 1 ? std::string(path) : std::string(path) + "#" + e.user;
    auto pem = kube::DecodeBase64(e.data);
    if (!pem) {
      out.push_back(Unreadable(shown, ca_path, "client-certificate-data is not base64: " + pem.error().text()));
      continue;
    }
    out.push_back(FromPem(shown, *pem, ca_path));
  }
  return out;
}

std::vector<NodeCert> ReadThisNode() {
  std::vector<NodeCert> out;
  AddDirectory(out, paths::kPkiDir);
  AddDirectory(out, paths::kEtcdPkiDir);
  for (std::string_view conf : {paths::kAdminConf, paths::kControllerManagerConf, paths::kSchedulerConf,
                                paths::kKubeletConf}) {
    if (!Present(conf)) continue;
    // Every kubeconfig's client certificate is checked against the cluster CA.
    for (NodeCert& c : ReadKubeconfigCerts(conf, paths::kClusterCA)) out.push_back(std::move(c));
  }
  if (Present(paths::kKubeletClientCurrent)) {
    out.push_back(ReadCertFile(paths::kKubeletClientCurrent, paths::kClusterCA));
  }
  return out;
}

}  // namespace corvane::certs
