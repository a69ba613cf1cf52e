/*
 * Parses a description's features text against a table of known features and their minimum
 * Kubernetes versions. VerifyFeatures splits the text on commas, reads each value with
 * ParseBoolText, looks the name up in availableFeatures and keeps the feature only when the
 * version allows it.
 */
#include "config/features.hpp"

#include <fmt/format.h>

#include <array>

#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::config {
namespace {

// Boolean texts as the description format has always accepted them.
bool ParseBoolText(std::string_view s, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    // The comma expression stores the value and returns true; spellings such as "yes" or "tRUE"
    // match neither list.
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

const std::vector<Feature>& availableFeatures() {
  static const std::vector<Feature> kFeatures = {{.Name = "istio", .K8sVersion = "v1.12.0"}};
  return kFeatures;
}

Result<std::map<std::string, bool>> VerifyFeatures(std::string_view features, std::string_view k8s_version) {
  std::map<std::string, bool> accepted;
  for (const std::string& item : utils::Split(features, ",")) {
    // Only truly empty items are skipped: an item of just spaces has no '=' and fails as a missing
    // value.
    if (item.empty()) continue;
    // Only the first '=' splits, so "istio=a=b" has the value "a=b" and fails as invalid.
    auto eq = item.find('=');
    if (eq == std::string::npos) return Fail(fmt::format("missing bool value for features key:{}", item));
    std::string name = utils::TrimSpace(std::string_view(item).substr(0, eq));
    std::string value = utils::TrimSpace(std::string_view(item).substr(eq + 1));
    bool on = false;
    if (!ParseBoolText(value, on)) {
      return Fail(fmt::format("invalid value [{}] for features key: {}, use [true|false] instead", value, name));
    }
    const Feature* row = nullptr;
    for (const Feature& f : availableFeatures()) {
      if (f.Name == name) {
        row = &f;
        break;
      }
    }
    if (row == nullptr) return Fail(fmt::format("features: {} is not a valid feature", name));
    // An unreadable version compares as -2, that is as too old.
    if (utils::VersionCompare(k8s_version, row->K8sVersion) >= 0) {
      // A repeated name keeps its last value.
      accepted[name] = on;
    } else if (on) {
      return Fail(fmt::format("this feature [{}] requires minimum [{}] version", name, row->K8sVersion));
    }
  }
  return accepted;
}

}  // namespace corvane::config
