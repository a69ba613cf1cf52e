#include "config/kubeadm_render.hpp"

#include "kube/kube_api.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/cluster_config.hpp"
#include "config/local_files.hpp"
#include "config/render.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "util/strings.hpp"

namespace corvane::config {
namespace {

using utils::ReplaceAll;


bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Status LogFail(std::string log_line, std::string text) {
  olog::Log(log_line);
  return Fail(std::move(text));
}

// Certificate-name items of master positions the cluster does not have ("- ETCD3" on three masters) are
// not names: their lines go.
std::string DropUnusedNodeItems(const std::string& text) {
  static const RE2 kUnused(R"((?m)^[ \t]*- ETCD[0-9]+[ \t]*\n)");
  std::string out = text;
  RE2::GlobalReplace(&out, kUnused, "");
  return out;
}

}  // namespace

std::string EtcdClusters(const std::vector<std::string>& nodes) {
  std::vector<std::string> members;
  for (size_t i = 0; i < nodes.size(); ++i) members.push_back(fmt::format("etcd{}=https://{}:2380", i + 1, nodes[i]));
  return utils::Join(members, ",");
}

Status ReplaceKubeConf(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir) {
  const bool v112 = config.isKube1_12();
  TRY_ASSIGN(std::string text,
             ReadTextFile(std::string(support_dir) + (v112 ? "kubeadm-config.yaml" : "kubeadm-config-v2.yaml")));
  text = ReplaceAll(text, "6443", config.ApiBindPort);

  if (!config.ApiExtraSans.empty()) {
    const std::string indent = v112 ? "" : "  ";
    for (const std::string& san : utils::Split(config.ApiExtraSans, ",")) {
      if (!IsIPAddress(san)) {
        return LogFail("IP address format",
                       fmt::format("{}, please provide proper IP address in the form e.g x.x.x.x,y.y.y.y", san));
      }
      text = ReplaceAll(text, "- LOADBALANCER", "- " + san + "\n" + indent + "- LOADBALANCER");
    }
  }

  if (!config.ServiceCIDR.empty()) {
    auto slash = config.ServiceCIDR.find('/');
    if (slash == std::string::npos) {
      return LogFail("Please provide a proper CIDR value i.e x.x.x.x/y", "Please provide a proper CIDR value i.e x.x.x.x/y");
    }
    if (!IsIPAddress(config.ServiceCIDR.substr(0, slash))) {
      // The address that could not be read prints as nothing was read.
      return LogFail("IP address format", "<nil>, please provide proper IP address in the form e.g x.x.x.x/y");
    }
    text = ReplaceAll(text, "10.96.0.0/12", config.ServiceCIDR);
  }

  if (config.SingleMaster) {
    text = ReplaceAll(text, "LOADBALANCER", config.MyIp);
    for (size_t i = 0; i < config.Nodes.size(); ++i) text = ReplaceAll(text, fmt::format("- ETCD{}", i), "");
    text = ReplaceAll(text, "APIADVERTISE", config.ApiAddr.empty() ? config.MyIp : config.ApiAddr);
  } else {
    text = ReplaceAll(text, "LOADBALANCER", config.LoadBalancer.empty() ? config.VipIp : config.LoadBalancer);
    for (size_t i = 0; i < config.Nodes.size(); ++i) text = ReplaceAll(text, fmt::format("ETCD{}", i), config.Nodes[i]);
    text = ReplaceAll(text, "advertiseAddress: APIADVERTISE", "");
  }
  text = DropUnusedNodeItems(text);

  text = ReplaceAll(text, "KUBE_REPO_PREFIX", config.Image);
  text = ReplaceAll(text, "PODIP", config.PodCIDR);

  TRY_ASSIGN(std::string kubeadm, release::getRPMVersion("kubeadm"));
  TRY_ASSIGN(std::string tag, release::GetImageTag(config.ImageVersion, kubeadm));
  text = ReplaceAll(text, "K8S_VERSION", tag);

  auto rel = release::GetReleaseData(kubeadm, true);
  if (!rel) {
    olog::Out("[ERROR] finding release data. " + rel.error().text());
    return std::unexpected(rel.error());
  }
  text = ReplaceAll(text, "ETCD_IMAGE_TAG", v112 ? config.Image + "/etcd:" + rel->Etcd : rel->Etcd);
  // Every release rendered from the second template names its DNS image: CoreDNS's, or kube-dns's when
  // CoreDNS is off. This must run before "COREDNS" below, which would otherwise consume the
  // placeholder's prefix.
  if (!v112) {
    if (!config.CoreDNS && rel->KubeDNS.empty()) {
      const std::string why = fmt::format("release {} has no kube-dns images, set coredns to true", rel->Release);
      return LogFail(why, why);
    }
    text = ReplaceAll(text, "COREDNS_IMAGE_TAG", config.CoreDNS ? rel->CoreDNS : rel->KubeDNS);
    // kubeadm 1.13 and 1.14 take the add-on from dns.type alone: a v1beta1 document without it gets
    // CoreDNS (cmd/kubeadm/app/apis/kubeadm/v1beta1/defaults.go, SetDefaults_DNS), and the CoreDNS
    // feature gate, turned into a type only when a v1alpha3 document is converted
    // (cmd/kubeadm/app/apis/kubeadm/v1alpha3/conversion.go), is a deprecated gate their validation refuses
    // (cmd/kubeadm/app/features/features.go), so this template carries the type and no gate.
    text = ReplaceAll(text, "DNS_TYPE", config.CoreDNS ? "CoreDNS" : "kube-dns");
  }

  std::string token = config.Token;
  if (token.empty()) {
    TRY_ASSIGN(std::string id, getRandomString(6));
    TRY_ASSIGN(std::string secret, getRandomString(16));
    token = id + "." + secret;
  }
  // Known from here on: kubeadm prints it, and the log and the console may show its ID only.
  olog::RememberSecret(token);
  text = ReplaceAll(text, "TOKEN", token);
  text = ReplaceAll(text, "COREDNS", config.CoreDNS ? "true" : "false");
  text = ReplaceAll(text, "TOK_DESCRIPTION", kube::kOwnTokenDescription);
  if (config.KproxyMode == "ipvs") text = ReplaceAll(text, "iptables", "ipvs");

  for (const std::string& node : config.Nodes) {
    TRY_STATUS(WriteTextFile(std::string(out_dir) + "kubeadm-config-" + node, text, kKubeadmConfigMode));
  }
  return Ok();
}

Status ReplaceEtcdConfV2(const ClusterConfig& config, std::string_view out_dir) {
  std::string members;
  for (size_t i = 1; i <= config.Nodes.size(); ++i) {
    const std::string& node = config.Nodes[i - 1];
    const std::string path = std::string(out_dir) + "kubeadm-config-" + node;
    TRY_ASSIGN(std::string text, ReadTextFile(path));
    if (i == 1) {
      text = ReplaceAll(text, "existing", "new");
    } else {
      members += ",";
    }
    members += fmt::format("etcd{}=https://{}:2380", i, node);
    text = ReplaceAll(text, "ETCDNAME", fmt::format("etcd{}", i));
    text = ReplaceAll(text, "ETCDIP", node);
    text = ReplaceAll(text, "ETCDCLUSTERS", members);
    TRY_STATUS(WriteTextFile(path, text, kKubeadmConfigMode));
  }
  return WriteTextFile(std::string(out_dir) + "etcd-clusters", members, 0644);
}

}  // namespace corvane::config
