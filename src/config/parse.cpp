/*
 * Turns description text into a Configuration in two stages: utils::LoadYaml builds a YAML tree,
 * then the Decode functions walk it with the typed readers Text, TextList, Bool and Int. Each
 * reader treats a missing or null node as absent and gives an empty or default value. A node of
 * the wrong kind is rejected with a DecodeError holding that node's mark. DECODE_FIELD stops
 * decoding at the first failure, and Parse turns the mark into a 1-based line and column in
 * ParseError.
 */
#include "config/parse.hpp"

#include <climits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "util/strings.hpp"
#include "util/yaml_load.hpp"

namespace corvane::config {
namespace {

// Decoding failures carry the position of the offending node; the caller adds the file name.
struct DecodeError {
  // Position of the node that failed. yaml-cpp counts lines and columns from 0, and a null mark
  // means there is no position.
  YAML::Mark mark;
  std::string what;
};

// Names a node's kind for messages. Callers have already ruled out missing and null nodes, so the
// default case serves scalars.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

std::expected<std::string, DecodeError> Text(const YAML::Node& n, std::string_view key) {
  // A key that is absent, or written with no value (e.g. "user:"), reads as the empty text.
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be a text, not {}", key, KindName(n))});
  return n.Scalar();
}

std::expected<std::vector<std::string>, DecodeError> TextList(const YAML::Node& n, std::string_view key) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) {
    return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be a list of texts, not {}", key, KindName(n))});
  }
  // Each item must itself be a scalar. For example, nodes: [a, [b]] fails at the inner list, and
  // the message names the key "nodes".
  for (const YAML::Node& item : n) {
    auto t = Text(item, key);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Absent stays nullopt, so a caller can tell it apart from an explicit false; Normalise turns
// nullopt into true.
std::expected<std::optional<bool>, DecodeError> Bool(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::optional<bool>();
  bool value = false;
  // Accepts the spellings yaml-cpp's convert<bool> decodes. Any other scalar, or a list or
  // mapping, is an error at that node.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, value)) {
    return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be true or false", key)});
  }
  return std::optional<bool>(value);
}

std::expected<int, DecodeError> Int(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return 0;
  long long v = 0;
  // The value is parsed as long long, then range-checked. "3000000000" parses but is above INT_MAX
  // (2147483647), so it fails. An absent key reads as 0.
  if (!n.IsScalar() || !utils::ParseInt(n.Scalar(), v) || v < INT_MIN || v > INT_MAX) {
    return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be an integer between {} and {}", key, INT_MIN, INT_MAX)});
  }
  return static_cast<int>(v);
}

// Assigns the decoded value, or returns its DecodeError from the enclosing function. The
// do/while(0) wrapper makes the macro behave as one statement.
#define DECODE_FIELD(dst, expr)                          \
  do {                                                   \
    auto decoded_ = (expr);                              \
    if (!decoded_) return std::unexpected(decoded_.error()); \
    dst = std::move(*decoded_);                          \
  } while (0)

std::expected<Cluster, DecodeError> DecodeCluster(const YAML::Node& n) {
  Cluster c;
  // An empty list item ("- " with nothing after it) decodes as a default Cluster instead of an
  // error.
  if (!n || n.IsNull()) return c;
  if (!n.IsMap()) return std::unexpected(DecodeError{n.Mark(), fmt::format("a \"clusters\" entry must be a mapping, not {}", KindName(n))});
  DECODE_FIELD(c.Name, Text(n["name"], "name"));
  DECODE_FIELD(c.VipIp, Text(n["vip"], "vip"));
  DECODE_FIELD(c.Nodes, TextList(n["nodes"], "nodes"));
  DECODE_FIELD(c.PrivateKey, Text(n["private_key"], "private_key"));
  DECODE_FIELD(c.User, Text(n["user"], "user"));
  DECODE_FIELD(c.PodCIDR, Text(n["pod_cidr"], "pod_cidr"));
  DECODE_FIELD(c.Image, Text(n["image"], "image"));
  DECODE_FIELD(c.ImageVersion, Text(n["k8sversion"], "k8sversion"));
  DECODE_FIELD(c.LoadBalancer, Text(n["load_balancer"], "load_balancer"));
  DECODE_FIELD(c.Token, Text(n["token"], "token"));
  DECODE_FIELD(c.ApiExtraSans, Text(n["apiserver_cert_extra_sans"], "apiserver_cert_extra_sans"));
  DECODE_FIELD(c.ServiceCIDR, Text(n["service_cidr"], "service_cidr"));
  DECODE_FIELD(c.ApiBindPort, Text(n["apiserver_bind_port"], "apiserver_bind_port"));
  DECODE_FIELD(c.CoreDNS, Bool(n["coredns"], "coredns"));
  DECODE_FIELD(c.ApiAddr, Text(n["apiserver_advertise_address"], "apiserver_advertise_address"));
  DECODE_FIELD(c.KproxyMode, Text(n["kube_proxy_mode"], "kube_proxy_mode"));
  DECODE_FIELD(c.Features, Text(n["features"], "features"));
  return c;
}

std::expected<Configuration, DecodeError> DecodeConfiguration(const YAML::Node& root) {
  Configuration config;
  // An empty document gives an empty Configuration; only a non-null root that is not a mapping is
  // rejected.
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return std::unexpected(DecodeError{root.Mark(), fmt::format("the document must be a mapping, not {}", KindName(root))});
  const YAML::Node clusters = root["clusters"];
  if (clusters && !clusters.IsNull()) {
    if (!clusters.IsSequence()) {
      return std::unexpected(DecodeError{clusters.Mark(), fmt::format("\"clusters\" must be a list, not {}", KindName(clusters))});
    }
    // Entries are decoded in order, and the first bad one ends the whole decode.
    for (const YAML::Node& entry : clusters) {
      auto c = DecodeCluster(entry);
      if (!c) return std::unexpected(c.error());
      config.Clusters.push_back(std::move(*c));
    }
  }
  DECODE_FIELD(config.MaxReplicas, Int(root["max_replicas"], "max_replicas"));
  return config;
}

#undef DECODE_FIELD

}  // namespace

std::string ParseError::Describe(std::string_view source) const {
  // line is 0 only for errors without a mark, as Parse builds them.
  if (line == 0) return fmt::format("{}: {}", source, what);
  return fmt::format("{}: line {}, column {}: {}", source, line, column, what);
}

std::expected<Configuration, ParseError> Parse(std::string_view text) {
  auto loaded = utils::LoadYaml(text);
  // The loader's own texts already carry their position.
  if (!loaded) return std::unexpected(ParseError{.what = loaded.error().text()});
  std::expected<Configuration, DecodeError> config;
  // Node access during decoding can throw YAML::Exception. It is caught and carried as a
  // DecodeError with the exception's mark, so Parse returns it instead of throwing.
  try {
    config = DecodeConfiguration(*loaded);
  } catch (const YAML::Exception& e) {
    config = std::unexpected(DecodeError{e.mark, e.msg});
  }
  if (config) return std::move(*config);
  const YAML::Mark& mark = config.error().mark;
  if (mark.is_null()) return std::unexpected(ParseError{.what = config.error().what});
  return std::unexpected(ParseError{.line = mark.line + 1, .column = mark.column + 1, .what = config.error().what});
}

}  // namespace corvane::config
