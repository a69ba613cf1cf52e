#include "config/cluster_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/features.hpp"
#include "config/local_files.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "net/interfaces.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/yaml_load.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kDefaultPodCIDR = "10.244.0.0/16";
constexpr std::string_view kDefaultBindPort = "6443";
constexpr std::string_view kDefaultProxyMode = "iptables";

// Decoding failures carry the position of the offending node; the caller adds the file name.
struct DecodeError {
  YAML::Mark mark;
  std::string what;
};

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
  for (const YAML::Node& item : n) {
    auto t = Text(item, key);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::optional<bool>, DecodeError> Bool(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::optional<bool>();
  bool value = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, value)) {
    return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be true or false", key)});
  }
  return std::optional<bool>(value);
}

std::expected<int, DecodeError> Int(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return 0;
  long long v = 0;
  if (!n.IsScalar() || !utils::ParseInt(n.Scalar(), v) || v < INT_MIN || v > INT_MAX) {
    return std::unexpected(DecodeError{n.Mark(), fmt::format("\"{}\" must be an integer between {} and {}", key, INT_MIN, INT_MAX)});
  }
  return static_cast<int>(v);
}

#define DECODE_FIELD(dst, expr)                          \
  do {                                                   \
    auto decoded_ = (expr);                              \
    if (!decoded_) return std::unexpected(decoded_.error()); \
    dst = std::move(*decoded_);                          \
  } while (0)

std::expected<Cluster, DecodeError> DecodeCluster(const YAML::Node& n) {
  Cluster c;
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
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return std::unexpected(DecodeError{root.Mark(), fmt::format("the document must be a mapping, not {}", KindName(root))});
  const YAML::Node clusters = root["clusters"];
  if (clusters && !clusters.IsNull()) {
    if (!clusters.IsSequence()) {
      return std::unexpected(DecodeError{clusters.Mark(), fmt::format("\"clusters\" must be a list, not {}", KindName(clusters))});
    }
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

std::string PositionText(std::string_view path, const YAML::Mark& mark) {
  if (mark.is_null()) return std::string(path);
  return fmt::format("{}: line {}, column {}", path, mark.line + 1, mark.column + 1);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A text as YAML that reads back as the same text: control characters (a carriage return, a tab) would
// be lost or changed in a plain scalar, so such texts are written double-quoted with escapes.
void PutText(YAML::Emitter& out, const std::string& text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) {
      out << YAML::DoubleQuoted;
      break;
    }
  }
  out << text;
}

void Put(YAML::Emitter& out, const char* key, const std::string& text) {
  out << YAML::Key << key << YAML::Value;
  PutText(out, text);
}

}  // namespace

bool ClusterConfig::isKube1_12() const { return HasPrefix(ImageVersion, "v1.12."); }
bool ClusterConfig::isKube1_13() const { return HasPrefix(ImageVersion, "v1.13."); }
bool ClusterConfig::isIpvsEnabled() const { return KproxyMode == "ipvs"; }
bool ClusterConfig::isIptablesEnabled() const { return KproxyMode == "iptables"; }

bool ClusterConfig::isCVEVersion() const {
  if (!isKube1_12() && !isKube1_13()) return false;
  std::vector<std::string> parts = utils::Split(ImageVersion, ".");
  long long patch = 0;
  if (parts.size() < 3 || !utils::ParseInt(parts[2], patch)) patch = 0;
  return patch >= 10;
}

Result<Configuration> loadConfig(std::string_view path) {
  TRY_ASSIGN(std::string text, ReadTextFile(path));
  auto loaded = utils::LoadYaml(text);
  if (!loaded) {
    Error err(fmt::format("{}: {}", path, loaded.error().text()));
    olog::Log(err.text());
    return std::unexpected(err);
  }
  const YAML::Node root = *loaded;
  std::expected<Configuration, DecodeError> config;
  try {
    config = DecodeConfiguration(root);
  } catch (const YAML::Exception& e) {
    config = std::unexpected(DecodeError{e.mark, e.msg});
  }
  if (!config) {
    Error err(fmt::format("{}: {}", PositionText(path, config.error().mark), config.error().what));
    olog::Log(err.text());
    return std::unexpected(err);
  }
  return std::move(*config);
}

void TrimImageLocation(std::string& image) {
  if (!image.empty() && image.back() == '/') image.pop_back();
}

Result<ClusterConfig> ReadHaConfigYaml(std::string_view path) {
  olog::Out(fmt::format("Reading configuration file {} ...\n", path));
  struct stat st {};
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    Error err(fmt::format("stat {}: {}", path, utils::ErrnoText(errno)));
    olog::Log(err.text());
    return std::unexpected(err);
  }
  if (st.st_size == 0) {
    olog::Log("empty file");
    return Fail("empty file");
  }
  TRY_ASSIGN(Configuration file, loadConfig(path));

  ClusterConfig conf;
  std::string features;
  for (const Cluster& c : file.Clusters) {
    conf.PrivateKey = c.PrivateKey;
    conf.User = c.User;
    conf.VipIp = c.VipIp;
    conf.PodCIDR = c.PodCIDR.empty() ? std::string(kDefaultPodCIDR) : c.PodCIDR;
    conf.Image = c.Image;
    TrimImageLocation(conf.Image);
    conf.ImageVersion = c.ImageVersion;
    conf.LoadBalancer = c.LoadBalancer;
    conf.Token = c.Token;
    conf.ApiExtraSans = c.ApiExtraSans;
    conf.ServiceCIDR = c.ServiceCIDR;
    conf.ApiBindPort = c.ApiBindPort.empty() ? std::string(kDefaultBindPort) : c.ApiBindPort;
    conf.CoreDNS = c.CoreDNS.value_or(true);
    conf.ApiAddr = c.ApiAddr;
    conf.KproxyMode = c.KproxyMode.empty() ? std::string(kDefaultProxyMode) : c.KproxyMode;
    conf.SingleMaster = c.Nodes.size() == 1;
    features = c.Features;

    // The local node goes first; the node it displaces takes the local node's place at the end.
    for (size_t i = 0; i < c.Nodes.size(); ++i) {
      const std::string& node = c.Nodes[i];
      if (net::findInterface(node)) {
        conf.MyIp = node;
        if (i != 0) {
          std::string first = conf.Nodes.front();
          conf.Nodes.front() = node;
          conf.Nodes.push_back(std::move(first));
          continue;
        }
      }
      conf.Nodes.push_back(node);
    }
  }

  // The bootstrap token is a credential: known from here on, so that nothing written shows more than its ID.
  olog::RememberSecret(conf.Token);

  auto accepted = VerifyFeatures(features, conf.ImageVersion);
  if (!accepted) return std::unexpected(accepted.error());
  conf.Features = std::move(*accepted);
  return conf;
}

std::string EncodeConfigYaml(const Configuration& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq;
  for (const Cluster& c : config.Clusters) {
    out << YAML::BeginMap;
    Put(out, "name", c.Name);
    Put(out, "vip", c.VipIp);
    out << YAML::Key << "nodes" << YAML::Value << YAML::BeginSeq;
    for (const std::string& n : c.Nodes) PutText(out, n);
    out << YAML::EndSeq;
    Put(out, "private_key", c.PrivateKey);
    Put(out, "user", c.User);
    Put(out, "pod_cidr", c.PodCIDR);
    Put(out, "image", c.Image);
    Put(out, "k8sversion", c.ImageVersion);
    Put(out, "load_balancer", c.LoadBalancer);
    Put(out, "token", c.Token);
    Put(out, "apiserver_cert_extra_sans", c.ApiExtraSans);
    Put(out, "service_cidr", c.ServiceCIDR);
    Put(out, "apiserver_bind_port", c.ApiBindPort);
    if (c.CoreDNS) out << YAML::Key << "coredns" << YAML::Value << *c.CoreDNS;
    Put(out, "apiserver_advertise_address", c.ApiAddr);
    Put(out, "kube_proxy_mode", c.KproxyMode);
    Put(out, "features", c.Features);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "max_replicas" << YAML::Value << config.MaxReplicas;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Status WriteConfigYaml(const Configuration& config, std::string_view path) {
  std::string text = EncodeConfigYaml(config);
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && ::unlink(p.c_str()) != 0) {
    olog::Log(fmt::format("Failed to clean up old config file, if any: {} {}", path, utils::ErrnoText(errno)));
  }
  return WriteTextFile(path, text, 0644);
}

}  // namespace corvane::config
