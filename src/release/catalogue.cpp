/*
 * Keeps one process-wide catalogue of release rows, built from a fixed table and refreshed from
 * the registry script by getLatestGreatest112Image, which the lookups call first so the supported
 * v1.12.10 row can carry the script's newer tags. Lookups pick rows by release string and by
 * channel, support and deprecation flags, in table order. getKubeReleaseImageVersions turns one
 * row into component-to-version pairs. Image's methods find and check the row's optional addons.
 */
#include "release/catalogue.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "paths.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::release {
namespace {

// Built once; Row copies this list into every row.
const std::vector<AddonInfo>& DefaultAddons() {
  static const std::vector<AddonInfo> addons = {
      {.Name = "metrics-server", .ImageVersion = "v0.3.1", .RpmVersion = "0.3.1-2.1.8.el7"},
  };
  return addons;
}

// Positional order matters: stable fills Supported, production fills ProductionChannel.
Image Row(std::string release, std::string tag, std::string max_kubeadm, bool stable, bool production,
          bool deprecated, std::string pause, std::string etcd, std::string flannel, std::string kube_dns,
          std::string coredns, std::string dashboard) {
  return Image{.Release = std::move(release),
               .LastestImageTag = std::move(tag),
               .MaxKubeadmVersion = std::move(max_kubeadm),
               .Supported = stable,
               .ProductionChannel = production,
               .Deprecated = deprecated,
               .Pause = std::move(pause),
               .Etcd = std::move(etcd),
               .Flannel = std::move(flannel),
               .KubeDNS = std::move(kube_dns),
               .CoreDNS = std::move(coredns),
               .Dashboard = std::move(dashboard),
               .OptionalAddons = DefaultAddons()};
}

// The one release whose supported row the script may raise.
constexpr std::string_view kRaisedRelease = "v1.12.10";

// A value the registry script may put into an image reference: an image tag and nothing else.
bool IsImageTag(std::string_view value) {
  // Full match: a letter, digit or underscore first, then up to 127 letters, digits, underscores,
  // dots or dashes.
  static const RE2 re(R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,127})");
  return RE2::FullMatch(value, re);
}

}  // namespace

// v1.12.10 has two rows: the first, unbounded, with tag v1.12.10-1; the second, deprecated, with
// tag v1.12.10 and a kubeadm bound. GetImageTag chooses between them.
std::vector<Image> BuiltInReleaseImages() {
  // kubeadm 1.14 still deploys kube-dns when the cluster's dns.type asks for it
  // (cmd/kubeadm/app/phases/addons/dns/dns.go, EnsureDNSAddon), at its own kube-dns version 1.14.13
  // (cmd/kubeadm/app/constants/constants.go, KubeDNSVersion; unchanged since 1.12), so its row names
  // those images: a 1.14 cluster without CoreDNS is set up, and migrated, with them.
  return {
      Row("v1.14.3", "v1.14.3", "", false, false, false, "3.1", "3.3.10", "v0.10.0", "1.14.13", "1.3.1", "v1.10.1"),
      Row("v1.13.12", "v1.13.12", "", false, false, false, "3.1", "3.2.24-1", "v0.10.0-1", "1.14.13", "1.3.1",
          "v1.10.1-1"),
      Row("v1.13.5", "v1.13.5", "", false, false, true, "3.1", "3.2.24", "v0.10.0", "1.14.13", "1.2.6", "v1.10.1"),
      Row("v1.12.10", "v1.12.10-1", "", true, true, false, "3.1", "3.2.24-1", "v0.10.0-1", "1.14.13", "1.3.1",
          "v1.10.1-1"),
      Row("v1.12.10", "v1.12.10", "1.12.10-1.0.10", true, true, true, "3.1", "3.2.24-1", "v0.10.0-1", "1.14.13",
          "1.3.1", "v1.10.1-1"),
      Row("v1.12.7", "v1.12.7", "", true, true, false, "3.1", "3.2.24", "v0.10.0", "1.14.13", "1.2.2", "v1.10.1"),
      Row("v1.12.6", "v1.12.6", "", true, true, true, "3.1", "3.2.24", "v0.10.0", "1.14.13", "1.2.2", "v1.10.1"),
      Row("v1.12.5", "v1.12.5", "", true, true, true, "3.1", "3.2.24", "v0.10.0", "1.14.13", "1.2.2", "v1.10.1"),
  };
}

// Returned by reference so changes made by getLatestGreatest112Image stay for every later lookup.
std::vector<Image>& releaseImages() {
  static std::vector<Image> catalogue = BuiltInReleaseImages();
  return catalogue;
}

void getLatestGreatest112Image() {
  // grep prints the matching line and the five after it; it runs again on every call.
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "grep",
                                {"-A5", "K8S_VERSION=" + std::string(kRaisedRelease), std::string(paths::kRegistryScript)});
  // On failure the catalogue is left as it was.
  if (!r.ok()) {
    olog::Log(fmt::format("stdout: {}, stderr: {}, err: {}", utils::FormatList(r.out), utils::FormatList(r.err),
                          r.error->text()));
    return;
  }
  std::map<std::string, std::string> values;
  for (const std::string& line : r.out) {
    size_t first = line.find('=');
    if (first == std::string::npos) continue;  // grep's group separator or a line without a setting
    // The key runs to the first '=', the value from the last one: "ETCD_VERSION=3.2.24-1" gives
    // key ETCD_VERSION, value 3.2.24-1. A key seen again overwrites the earlier value.
    values[line.substr(0, first)] = line.substr(line.rfind('=') + 1);
  }

  Image* row = nullptr;
  for (Image& img : releaseImages()) {
    // Matches the first row in table order, the one with tag v1.12.10-1.
    if (img.Release == kRaisedRelease && img.Supported) {
      row = &img;
      break;
    }
  }
  if (row == nullptr) return;

  // Pointers to members let one loop update each field from its script key.
  const std::pair<const char*, std::string Image::*> fields[] = {
      {"K8S_VERSION", &Image::LastestImageTag}, {"DNS_VERSION", &Image::KubeDNS},
      {"FLANNEL_VERSION", &Image::Flannel},     {"DASHBOARD_VERSION", &Image::Dashboard},
      {"ETCD_VERSION", &Image::Etcd},           {"PAUSE_VERSION", &Image::Pause},
  };
  for (const auto& [key, field] : fields) {
    // A key missing from the output reads as an empty string.
    const std::string& value = values[key];
    int c = utils::VersionCompare(value, row->*field);
    // A value is considered only when VersionCompare returns 0 or 1 against the field's current
    // value; any other result keeps the field.
    if (c != 0 && c != 1) continue;
    // The value ends up in image references, so anything beyond a tag is logged and skipped.
    if (!IsImageTag(value)) {
      olog::Log(fmt::format("ignoring {}={} of {}: not an image tag", key, utils::Quote(value),
                            paths::kRegistryScript));
      continue;
    }
    row->*field = value;
  }
}

// Both flags must match exactly and deprecated rows are skipped: (true, true) gives v1.12.10 and
// v1.12.7; (false, false) gives v1.14.3 and v1.13.12.
std::vector<std::string> GetAllReleases(bool production, bool stable) {
  getLatestGreatest112Image();
  std::vector<std::string> releases;
  for (const Image& img : releaseImages()) {
    if (!img.Deprecated && img.ProductionChannel == production && img.Supported == stable) {
      releases.push_back(img.Release);
    }
  }
  return releases;
}

// The refresh runs here and again inside each GetAllReleases call.
std::string GetFormattedVersions() {
  getLatestGreatest112Image();
  return fmt::format("Production Channel Supported Versions: {}, Developer Channel Versions: {}",
                     utils::FormatList(GetAllReleases(true, true)), utils::FormatList(GetAllReleases(false, false)));
}

// The first production, supported row in table order wins, which is v1.12.10. An empty Image, with
// an empty Release, means there is none.
Image GetLatestSupportedRelease() {
  getLatestGreatest112Image();
  for (const Image& img : releaseImages()) {
    if (img.ProductionChannel && img.Supported) return img;
  }
  return Image{};
}

// With is_package the version part of the rpm string is used. A missing 'v' is added ("1.13.5"
// becomes "v1.13.5"), and the first row with that release is returned.
Result<Image> GetReleaseData(std::string_view version, bool is_package) {
  getLatestGreatest112Image();
  std::string v(version);
  if (is_package) {
    utils::RpmVersionParts parts = utils::GetRpmVersionParts(version);
    if (parts.status != 0) return Fail(fmt::format("Failed to split rpm version {} {}", version, parts.status));
    v = parts.version;
  }
  if (!v.starts_with('v')) v = "v" + v;
  for (const Image& img : releaseImages()) {
    if (img.Release == v) return img;
  }
  return Fail(fmt::format("Failed to find k8s version {}. {}", v, GetFormattedVersions()));
}

// For v1.12.10 the unbounded row gives v1.12.10-1. The bounded row replaces it when the kubeadm
// version compares 0 or -1 against its bound, giving v1.12.10.
Result<std::string> GetImageTag(std::string_view version, std::string_view kubeadm) {
  getLatestGreatest112Image();
  std::string v(version);
  if (!v.starts_with('v')) v = "v" + v;
  std::string tag, bound;
  for (const Image& img : releaseImages()) {
    if (img.Release != v) continue;
    if (!img.MaxKubeadmVersion.empty()) {
      int applies = utils::RpmVersionCompare(kubeadm, img.MaxKubeadmVersion);
      if (applies != 0 && applies != -1) continue;
      // Among several applicable bounded rows, the chosen one is replaced only when the bound held
      // so far does not compare -1 against the new one.
      if (bound.empty() || utils::RpmVersionCompare(bound, img.MaxKubeadmVersion) != -1) {
        tag = img.LastestImageTag;
        bound = img.MaxKubeadmVersion;
      }
    } else if (bound.empty()) {
      tag = img.LastestImageTag;
    }
  }
  if (tag.empty()) return Fail("Failed to find a matching kubernetes version. " + GetFormattedVersions());
  return tag;
}

// Matches the release exactly, with no 'v' added; an unknown release counts as not a preview.
bool IsVersionTechPreview(std::string_view release) {
  getLatestGreatest112Image();
  for (const Image& img : releaseImages()) {
    if (img.Release == release) return !img.ProductionChannel;
  }
  return false;
}

// Each full rpm string is also the kubeadm version for its own tag lookup. The result is true when
// the two tags differ, or when the current tag is not the one in use.
Result<bool> DidImagesChange(std::string_view current, std::string_view target, std::string_view in_use) {
  olog::Out(fmt::format("Checking if images changed between {} -> {}\n", current, target));
  utils::RpmVersionParts cur = utils::GetRpmVersionParts(current);
  if (cur.status != 0) return Fail(fmt::format("Failed to split rpm version {} {}", current, cur.status));
  utils::RpmVersionParts tgt = utils::GetRpmVersionParts(target);
  if (tgt.status != 0) return Fail(fmt::format("Failed to split rpm version {} {}", target, tgt.status));
  TRY_ASSIGN(std::string tag1, GetImageTag(cur.version, current));
  TRY_ASSIGN(std::string tag2, GetImageTag(tgt.version, target));
  return tag1 != tag2 || tag1 != in_use;
}

// A 'v' is prefixed and rows are matched by substring, so both "1.13.5" and "v1.13.5" (giving
// "vv1.13.5") find the v1.13.5 row. Deprecated rows are never returned.
Result<Image> GetRelImage(std::string_view typed) {
  getLatestGreatest112Image();
  const std::string v = "v" + std::string(typed);
  for (const Image& img : releaseImages()) {
    if (!img.Deprecated && v.find(img.Release) != std::string::npos) return img;
  }
  olog::Log("release not found");
  return Fail(fmt::format("{} release not found", typed));
}

Result<std::map<std::string, kubeComponent>> getKubeReleaseImageVersions(std::string_view typed) {
  TRY_ASSIGN(Image img, GetRelImage(typed));

  std::string text(typed);
  // Only the first 'v' is removed.
  if (size_t at = text.find('v'); at != std::string::npos) text.erase(at, 1);
  std::vector<std::string> pieces = utils::Split(text, ".");
  double minor_release = 0;
  // The first two pieces form the number: "v1.13.5" gives "1.13", read as 1.13.
  if (pieces.size() >= 2) {
    std::string number = pieces[0] + "." + pieces[1];
    char* end = nullptr;
    double parsed = std::strtod(number.c_str(), &end);
    // The whole text must be a number; otherwise minor_release stays 0 and coredns is left out.
    if (!number.empty() && end == number.c_str() + number.size()) {
      minor_release = parsed;
    } else {
      olog::Log(fmt::format("Failed to read the release number of {}", typed));
    }
  } else {
    olog::Log(fmt::format("Failed to read the release number of {}", typed));
  }

  // The control-plane components use the typed release itself, with a leading 'v'.
  std::string control_plane(typed);
  if (!control_plane.starts_with('v')) control_plane = "v" + control_plane;

  // Every component gets an empty first field and the row's version.
  std::map<std::string, kubeComponent> images = {
      {"flannel", {"", img.Flannel}},
      {"etcd", {"", img.Etcd}},
      {"pause", {"", img.Pause}},
      {"kube-controller-manager", {"", control_plane}},
      {"kube-scheduler", {"", control_plane}},
      {"kube-apiserver", {"", control_plane}},
      {"kube-proxy", {"", control_plane}},
      {"k8s-dns-sidecar", {"", img.KubeDNS}},
      {"k8s-dns-kube-dns", {"", img.KubeDNS}},
      {"k8s-dns-dnsmasq-nanny", {"", img.KubeDNS}},
      {"kubernetes-dashboard", {"", img.Dashboard}},
  };
  // With 1.13 the coredns entry is added with the row's CoreDNS version.
  if (minor_release >= 1.11) images["coredns"] = {"", img.CoreDNS};
  return images;
}

// Returns the first addon whose name matches exactly.
Result<AddonInfo> Image::getAddonInfo(std::string_view name) const {
  for (const AddonInfo& addon : OptionalAddons) {
    if (addon.Name == name) return addon;
  }
  return Fail(fmt::format("Addon {} is not defined in release config", name));
}

// Names are trimmed before checking. On the first invalid name, validated receives only the names
// accepted before it.
Result<std::vector<std::string>> Image::validateAddonNames(const std::vector<std::string>& names,
                                                           std::vector<std::string>* validated) const {
  std::vector<std::string> valid;
  for (const std::string& raw : names) {
    std::string name = utils::TrimSpace(raw);
    if (!getAddonInfo(name)) {
      if (validated) *validated = valid;
      return Fail(fmt::format("Invalid addon: {} Optional Addons: {}", name, getAddonsStr(false)));
    }
    valid.push_back(std::move(name));
  }
  olog::Out(fmt::format("Validated addons: {}\n", utils::FormatList(valid)));
  if (validated) *validated = valid;
  return valid;
}

std::string Image::getAddonsStr(bool multi_line) const {
  std::vector<std::string> names;
  for (const AddonInfo& addon : OptionalAddons) names.push_back(addon.Name);
  // In multi-line form {"a", "b"} gives "a\n - b": the first name gets no prefix.
  return utils::Join(names, multi_line ? "\n - " : ", ");
}

}  // namespace corvane::release
