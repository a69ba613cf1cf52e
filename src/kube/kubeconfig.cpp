/*
 * Reads a kubeconfig into a KubeConfig by following current-context to its context entry, then to
 * that context's cluster and user entries. Each credential comes either from inline base64 or from
 * a file resolved against the kubeconfig's directory. LoadKubeConfig only reads the file and
 * derives that directory before handing the text to ParseKubeConfig, which chains FindNamed, Text,
 * Resolve and Credential. DecodeBase64 and EncodeBase64 are standalone codecs; the first serves
 * the "-data" keys.
 */
#include "kube/kubeconfig.hpp"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "util/files.hpp"
#include "util/yaml_load.hpp"

namespace corvane::kube {
namespace {

// The entry of a named list ("clusters", "users", "contexts") whose "name" is name.
YAML::Node FindNamed(const YAML::Node& root, const char* list, const std::string& name, const char* inner) {
  const YAML::Node items = root[list];
  if (!items || !items.IsSequence()) return YAML::Node();
  for (const YAML::Node& item : items) {
    // Only the first entry with a matching name counts. A non-scalar "name" makes
    // as<std::string>() throw, which ParseKubeConfig reports as "invalid kubeconfig". A missing
    // list gives a null node, which callers see as not found because IsMap() is false.
    if (item["name"] && item["name"].as<std::string>() == name) return item[inner];
  }
  return YAML::Node();
}

std::string Text(const YAML::Node& n, const char* key) {
  // Absent keys, non-mapping nodes and non-scalar values all give "", so callers cannot tell an
  // empty value from a missing one.
  if (!n || !n.IsMap() || !n[key] || !n[key].IsScalar()) return "";
  return n[key].as<std::string>();
}

std::string Resolve(const std::string& file, std::string_view base_dir) {
  // "ca.crt" with base_dir "/etc/kube" becomes "/etc/kube/ca.crt"; empty and absolute paths pass
  // through unchanged.
  if (file.empty() || file.front() == '/' || base_dir.empty()) return file;
  std::string dir(base_dir);
  if (dir.back() != '/') dir += '/';
  return dir + file;
}

// One credential given either inline as base64 (data_key) or as a file (file_key).
Result<std::string> Credential(const YAML::Node& n, const char* data_key, const char* file_key,
                               std::string_view base_dir) {
  // The inline key wins when both are set. With neither, the result is empty, which for the CA
  // means the system trust store. The decode error names only the key.
  if (std::string data = Text(n, data_key); !data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) return Fail(fmt::format("invalid {} in kubeconfig: {}", data_key, decoded.error().text()));
    return *decoded;
  }
  if (std::string file = Text(n, file_key); !file.empty()) return utils::ReadWholeFile(Resolve(file, base_dir));
  return std::string();
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  int padding = 0;
  size_t symbols = 0;
  // Each symbol adds 6 bits and a byte is emitted once 8 are held. For "TWE=", 'M' comes out after
  // W and 'a' after E, and the 2 leftover bits are dropped.
  for (unsigned char c : text) {
    if (std::isspace(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || padding > 0) return Fail("illegal base64 data");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The length including "=" must be a multiple of 4, so unpadded "TWE" fails; a data symbol after
  // "=" fails above.
  if (symbols % 4 != 0 || padding > 2) return Fail("illegal base64 data");
  return out;
}

std::string EncodeBase64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The 1- or 2-byte tail is padded: "M" gives "TQ==", "Ma" gives "TWE=".
  if (size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<KubeConfig> ParseKubeConfig(std::string_view text, std::string_view base_dir) {
  auto loaded = utils::LoadYaml(text);
  if (!loaded) return Fail(fmt::format("invalid kubeconfig: {}", loaded.error().text()));
  const YAML::Node root = *loaded;
  if (!root.IsMap()) return Fail("invalid kubeconfig: not a mapping");

  KubeConfig cfg;
  try {
    std::string current = Text(root, "current-context");
    if (current.empty()) return Fail("invalid configuration: no current context is set");
    YAML::Node context = FindNamed(root, "contexts", current, "context");
    if (!context.IsMap()) return Fail(fmt::format("context was not found for specified context: {}", current));
    std::string cluster_name = Text(context, "cluster");
    std::string user_name = Text(context, "user");
    YAML::Node cluster = FindNamed(root, "clusters", cluster_name, "cluster");
    if (!cluster.IsMap()) return Fail(fmt::format("cluster {} was not found in kubeconfig", cluster_name));
    YAML::Node user = FindNamed(root, "users", user_name, "user");
    // A context without a user is accepted; user is then a null node, so the reads below give
    // empty credentials.
    if (!user_name.empty() && !user.IsMap()) return Fail(fmt::format("user {} was not found in kubeconfig", user_name));

    cfg.server = Text(cluster, "server");
    if (cfg.server.empty()) return Fail("invalid configuration: no server found for cluster " + cluster_name);
    // "insecure-skip-tls-verify" is ignored on purpose: the API server's certificate is always verified.
    TRY_ASSIGN(cfg.ca_pem, Credential(cluster, "certificate-authority-data", "certificate-authority", base_dir));
    TRY_ASSIGN(cfg.cert_pem, Credential(user, "client-certificate-data", "client-certificate", base_dir));
    TRY_ASSIGN(cfg.key_pem, Credential(user, "client-key-data", "client-key", base_dir));
    cfg.token = Text(user, "token");
    // Read only when there is no inline token. Trailing CR and LF are stripped, so a file ending
    // in a newline gives the bare token.
    if (std::string file = Text(user, "tokenFile"); cfg.token.empty() && !file.empty()) {
      TRY_ASSIGN(std::string token, utils::ReadWholeFile(Resolve(file, base_dir)));
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      cfg.token = std::move(token);
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("invalid kubeconfig: {}", e.what()));
  }
  // A client certificate without its key, or a key without its certificate, fails.
  if (cfg.cert_pem.empty() != cfg.key_pem.empty()) {
    return Fail("invalid configuration: client certificate and client key must be given together");
  }
  return cfg;
}

Result<KubeConfig> LoadKubeConfig(std::string_view path) {
  TRY_ASSIGN(std::string text, utils::ReadWholeFile(path));
  // "/etc/kubernetes/admin.conf" gives "/etc/kubernetes"; a bare "admin.conf" gives "", leaving
  // relative files as written.
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "" : dir.substr(0, slash);
  return ParseKubeConfig(text, dir);
}

std::string ServerHostPort(std::string_view server) {
  if (size_t p = server.find("://"); p != std::string_view::npos) server.remove_prefix(p + 3);
  if (size_t p = server.find('/'); p != std::string_view::npos) server = server.substr(0, p);
  return std::string(server);
}

}  // namespace corvane::kube
