// Reading a kubeconfig file: the current context's cluster and user, with every credential in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::kube {

// The connection settings of a kubeconfig's current context.
struct KubeConfig {
  std::string server;    // "https://host:port"
  std::string ca_pem;    // the cluster's CA certificates (may hold several); empty: system trust store
  std::string cert_pem;  // client certificate
  std::string key_pem;   // client private key
  std::string token;     // bearer token
};

// Parses kubeconfig text. Files named in it (certificate-authority, client-certificate, client-key,
// tokenFile) are read, relative ones against base_dir. Fails with a text naming what is missing or
// unreadable; the error never carries credential contents.
Result<KubeConfig> ParseKubeConfig(std::string_view text, std::string_view base_dir);

// Reads and parses the kubeconfig file at path (relative files are resolved against its directory).
Result<KubeConfig> LoadKubeConfig(std::string_view path);

// Decodes standard base64 (white space ignored). Fails on any other character or bad padding.
Result<std::string> DecodeBase64(std::string_view text);
// Encodes standard base64 with padding.
std::string EncodeBase64(std::string_view data);

// The "host:port" part of a server URL ("https://10.0.0.1:6443" gives "10.0.0.1:6443").
std::string ServerHostPort(std::string_view server);

}  // namespace corvane::kube
