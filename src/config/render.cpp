/*
 * Renders per-cluster files from installed templates. Each template is read with ReadTextFile, its
 * placeholder words are replaced with utils::ReplaceAll, and the result is written with
 * WriteTextFile, which logs its own failures. ReplaceHAConf draws one random keepalived password
 * with getRandomString and hands it to replaceKeepAlive for every node, so all masters share it.
 * ReplaceAddOnFiles takes image tags from the release data for the installed kubeadm version.
 */
#include "config/render.hpp"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "config/local_files.hpp"
#include "registries.hpp"
#include "console/log.hpp"
#include "paths.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "util/strings.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kRandomAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string Cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

}  // namespace

Result<std::string> getRandomString(size_t n) {
  // Bytes at or above the largest multiple of 36 are dropped, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kRandomAlphabet.size();
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf{};
  // Bytes are drawn 64 at a time until n characters are kept. With 36 characters the cutoff is 256
  // - 256 % 36 = 252, so byte 251 maps to 251 % 36 = 35 ("z") and bytes 252 to 255 are skipped. An
  // n of 0 returns the empty text without calling RAND_bytes.
  while (out.size() < n) {
    // RAND_bytes returns 1 on success. On failure, the first code in the OpenSSL error queue is
    // turned into the error text.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      Error e(fmt::format("Failed to read random bytes: {}", ERR_error_string(ERR_get_error(), nullptr)));
      olog::Log(e.text());
      return std::unexpected(e);
    }
    for (unsigned char b : buf) {
      // Stops partway through the buffer once n characters are kept; the unused random bytes are
      // discarded.
      if (out.size() == n) break;
      if (b < kLimit) out.push_back(kRandomAlphabet[b % kRandomAlphabet.size()]);
    }
  }
  return out;
}

Status replaceKeepAlive(std::string_view tmpl, std::string_view dest,
                        const std::pair<std::string, std::string>& random_and_vip, size_t position) {
  const auto& [random, vip] = random_and_vip;
  // Each replacement covers every occurrence and runs in this order. Position 0 is the node
  // Resolve put first, which is the local node when it is listed.
  std::string text = utils::ReplaceAll(tmpl, "VIPADDR", vip);
  text = utils::ReplaceAll(text, "STATE", position == 0 ? "MASTER" : "BACKUP");
  text = utils::ReplaceAll(text, "PRIORITY", position == 0 ? "101" : "100");
  text = utils::ReplaceAll(text, "RANDOM", random);
  return WriteTextFile(dest, text, 0644);
}

Status ReplaceHAConf(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir) {
  TRY_ASSIGN(std::string tmpl, ReadTextFile(Cat(support_dir, "keepalived.conf")));
  TRY_ASSIGN(std::string random, getRandomString(kKeepalivedAuthLength));
  const std::pair<std::string, std::string> random_and_vip{random, config.VipIp};
  // Files are numbered in Resolve's node order, so only the first node's file gets MASTER and 101.
  for (size_t i = 0; i < config.Nodes.size(); ++i) {
    TRY_STATUS(replaceKeepAlive(tmpl, Cat(out_dir, "keepalived-" + config.Nodes[i]), random_and_vip, i));
  }
  TRY_ASSIGN(std::string check, ReadTextFile(Cat(support_dir, "check_apiserver.sh")));
  check = utils::ReplaceAll(check, "VIRTUALIP", config.VipIp);
  // Every literal "6443" in the template becomes the API bind port.
  check = utils::ReplaceAll(check, "6443", config.ApiBindPort);
  return WriteTextFile(Cat(out_dir, "check_apiserver.sh"), check, 0755);
}

Status ReplacePodImage(const ClusterConfig& config, std::string_view support_dir, std::string_view out_dir) {
  struct stat st {};
  std::string sysconfig(paths::kKubeletSysconfig);
  bool absent = ::stat(sysconfig.c_str(), &st) != 0 && errno == ENOENT;
  std::string name = absent ? "20-pod-infra-image.conf" : "kubelet-sysconfig";
  TRY_ASSIGN(std::string tmpl, ReadTextFile(Cat(support_dir, name)));
  return WriteTextFile(Cat(out_dir, name), utils::ReplaceAll(tmpl, "REGISTRY", config.Image), 0644);
}

Status ReplaceAddOnFiles(const ClusterConfig& config, std::string_view out_dir) {
  // The templates name their images under this default prefix, which is replaced by config.Image
  // before the tag placeholders are filled.
  const std::string default_prefix = Cat(kDefaultRegistry, kDefaultImagePath);
  // The image tags are the installed release's, the ones registry migration copies for it.
  TRY_ASSIGN(std::string kubeadm, release::getRPMVersion("kubeadm"));
  auto rel = release::GetReleaseData(kubeadm, true);
  if (!rel) {
    olog::Log("finding release data: " + rel.error().text());
    return Fail(rel.error());
  }
  for (std::string_view name : {"flannel-tl.yaml", "kubernetes-dashboard-self-certs.yaml"}) {
    TRY_ASSIGN(std::string text, ReadTextFile(Cat(paths::kAddonTemplateDir, name)));
    text = utils::ReplaceAll(text, default_prefix, config.Image);
    text = utils::ReplaceAll(text, "FLANNEL_IMAGE_TAG", rel->Flannel);
    text = utils::ReplaceAll(text, "DASHBOARD_IMAGE_TAG", rel->Dashboard);
    if (name == "flannel-tl.yaml") {
      text = utils::ReplaceAll(text, "10.244.0.0/16", config.PodCIDR);
      // This is a whole-text comparison, so only an image prefix exactly equal to
      // kUpstreamRegistry triggers it. It runs after the prefix replacement above, so the flannel
      // image's prefix is rewritten a second time.
      if (config.Image == kUpstreamRegistry) {
        text = utils::ReplaceAll(text, kUpstreamRegistry, Cat(kUpstreamFlannelRegistry, kUpstreamFlannelPath));
      }
    }
    TRY_STATUS(WriteTextFile(Cat(out_dir, name), text, 0644));
  }
  return Ok();
}

}  // namespace corvane::config
