// The built-in catalogue of supported Kubernetes releases and every lookup on it.
//
// The catalogue is process-wide state. It changes at run time only through getLatestGreatest112Image,
// which may raise the versions of the current v1.12.10 build from the installed registry script; every
// lookup below runs that check first unless stated otherwise. Main thread only: no lock is taken.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::release {

// One optional addon of a release.
struct AddonInfo {
  std::string Name;          // e.g. metrics-server
  std::string ImageVersion;  // image tag of the addon
  std::string RpmVersion;    // version-release of the package carrying its templates

  bool operator==(const AddonInfo&) const = default;
};

// One catalogue row: a supported release and its image versions.
struct Image {
  std::string Release;            // with a leading "v", e.g. v1.12.10
  std::string LastestImageTag;    // tag of kube-apiserver, -scheduler, -controller-manager, -proxy
  std::string MaxKubeadmVersion;  // empty, or the highest kubeadm version-release this row applies to
  bool Supported = false;         // stable
  bool ProductionChannel = false; // otherwise developer channel (technology preview)
  bool Deprecated = false;        // kept for tag lookups only
  std::string Pause;
  std::string Etcd;
  std::string Flannel;
  std::string KubeDNS;  // empty when the release has no kube-dns images
  std::string CoreDNS;
  std::string Dashboard;
  std::vector<AddonInfo> OptionalAddons;

  bool operator==(const Image&) const = default;

  // The first addon named exactly name; error "Addon %s is not defined in release config" otherwise.
  Result<AddonInfo> getAddonInfo(std::string_view name) const;
  // The names trimmed of white space, each checked against this row's addons. Prints
  // "Validated addons: [..]" when all are valid. At the first invalid name: the error
  // "Invalid addon: %s Optional Addons: %s" and, in `validated`, the names accepted before it.
  Result<std::vector<std::string>> validateAddonNames(const std::vector<std::string>& names,
                                                      std::vector<std::string>* validated = nullptr) const;
  // The addon names joined by "\n - " (multi_line) or ", ".
  std::string getAddonsStr(bool multi_line) const;
};

// One entry of the image map of getKubeReleaseImageVersions.
struct kubeComponent {
  std::string arch;  // always empty
  std::string version;
  bool operator==(const kubeComponent&) const = default;
};

// The catalogue as built into the program (a fresh copy, unaffected by the registry script).
std::vector<Image> BuiltInReleaseImages();
// The process-wide catalogue, in lookup order.
std::vector<Image>& releaseImages();

// Raises the versions of the stable v1.12.10 row from the "K8S_VERSION=v1.12.10" block of the registry
// script, for every key whose value is equal or newer (VersionCompare) and a valid image tag. A missing or
// unreadable script only logs; nothing is returned.
void getLatestGreatest112Image();

// The releases of non-deprecated rows whose channel and stable flags equal the arguments, in order.
std::vector<std::string> GetAllReleases(bool production, bool stable);
// "Production Channel Supported Versions: [..], Developer Channel Versions: [..]".
std::string GetFormattedVersions();
// The first production and stable row (deprecated or not); an empty Image when there is none.
Image GetLatestSupportedRelease();
// The first row whose release equals version ("v" prefixed when missing). With is_package the text is a
// package version-release and its version piece is used. Errors: "Failed to split rpm version %s %d",
// "Failed to find k8s version %s. %s".
Result<Image> GetReleaseData(std::string_view version, bool is_package);
// The image tag of release version for the installed kubeadm version-release: rows with a kubeadm bound
// that kubeadm does not pass win over rows without one, the tightest bound first. Error: "Failed to find a
// matching kubernetes version. " followed by GetFormattedVersions().
Result<std::string> GetImageTag(std::string_view version, std::string_view kubeadm);
// True when the row whose release equals release exactly is in the developer channel; false when unknown.
bool IsVersionTechPreview(std::string_view release);
// Prints "Checking if images changed between %s -> %s"; true when the image tags of the two kubeadm
// version-releases differ, or the current one differs from in_use. Errors: the split error, GetImageTag's.
Result<bool> DidImagesChange(std::string_view current, std::string_view target, std::string_view in_use);
// The first non-deprecated row whose release occurs anywhere in "v" + typed. Error "%s release not found"
// (typed), also logged as "release not found".
Result<Image> GetRelImage(std::string_view typed);
// The images of the release typed, by name, for copying between registries. Error: GetRelImage's.
Result<std::map<std::string, kubeComponent>> getKubeReleaseImageVersions(std::string_view typed);

}  // namespace corvane::release
