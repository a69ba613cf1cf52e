/*
 * Encodes the cluster description as YAML, writes it, and answers version and proxy-mode questions
 * about the working record. EncodeConfigYaml walks each cluster's fields in a fixed key order,
 * passing every text through PutText so control characters read back unchanged. WriteConfigYaml
 * removes any existing entry at the path before writing.
 */
#include "config/cluster_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/local_files.hpp"
#include "console/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::config {
namespace {

// A text as YAML that reads back as the same text: control characters (a carriage return, a tab) would
// be lost or changed in a plain scalar, so such texts are written double-quoted with escapes.
void PutText(YAML::Emitter& out, const std::string& text) {
  for (unsigned char ch : text) {
    // Any byte below 0x20 or DEL makes the whole text double-quoted, so a tab is written as the
    // escape \t.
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

// The trailing dot keeps "v1.120.0" from counting as 1.12.
bool ClusterConfig::isKube1_12() const { return ImageVersion.starts_with("v1.12."); }
bool ClusterConfig::isKube1_13() const { return ImageVersion.starts_with("v1.13."); }
bool ClusterConfig::isIpvsEnabled() const { return KproxyMode == "ipvs"; }
bool ClusterConfig::isIptablesEnabled() const { return KproxyMode == "iptables"; }

bool ClusterConfig::isCVEVersion() const {
  if (!isKube1_12() && !isKube1_13()) return false;
  std::vector<std::string> parts = utils::Split(ImageVersion, ".");
  long long patch = 0;
  // "v1.12.10" splits into "v1", "12", "10", so patch is 10 and the result is true; "v1.13.4"
  // gives false, and a third part such as "x" counts as 0.
  if (parts.size() < 3 || !utils::ParseInt(parts[2], patch)) patch = 0;
  return patch >= 10;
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
    // An unset CoreDNS writes no key, whereas empty texts are still written.
    if (c.CoreDNS) out << YAML::Key << "coredns" << YAML::Value << *c.CoreDNS;
    Put(out, "apiserver_advertise_address", c.ApiAddr);
    Put(out, "kube_proxy_mode", c.KproxyMode);
    Put(out, "features", c.Features);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "max_replicas" << YAML::Value << config.MaxReplicas;
  out << YAML::EndMap;
  // The emitter's text has no final line end, so one is added.
  return std::string(out.c_str()) + "\n";
}

Status WriteConfigYaml(const Configuration& config, std::string_view path) {
  std::string text = EncodeConfigYaml(config);
  std::string p(path);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link at path is removed, not followed; a failed
  // removal is only logged and the write still goes ahead.
  if (::lstat(p.c_str(), &st) == 0 && ::unlink(p.c_str()) != 0) {
    olog::Log(fmt::format("Failed to clean up old config file, if any: {} {}", path, utils::ErrnoText(errno)));
  }
  return WriteTextFile(path, text, 0644);
}

}  // namespace corvane::config
