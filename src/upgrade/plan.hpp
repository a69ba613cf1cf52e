// The upgrade preview ("update --plan" / "upgrade --plan"): what the upgrade would find on every master,
// in the registry and in the cluster, and whether it would stop. This file holds the facts, the
// decision and the two renderings (text and JSON); plan_probe.hpp gathers the facts and changes nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::upgrade {

// The option words of the preview. "--plan-node-json" is what one master runs on another.
inline constexpr std::string_view kPlanOption = "--plan";
inline constexpr std::string_view kPlanNodeJsonOption = "--plan-node-json";
inline constexpr std::string_view kJsonOption = "--json";

// The packages the upgrade installs on every master, in this order.
inline constexpr std::array<std::string_view, 3> kPlanPackages = {"kubeadm", "kubelet", "kubectl"};

// One package on one master.
struct PackageFact {
  std::string name;
  std::string installed;        // version-release from "rpm -q"; empty when unknown
  std::string installed_error;  // why it is unknown
  std::optional<bool> listed;   // yum lists <name>-<target>.el7 (installed or available); unset: yum failed
  std::string listed_error;     // why yum could not say

  bool operator==(const PackageFact&) const = default;
};

// What one master says about itself.
struct NodeFacts {
  std::string node;   // its address in the cluster record
  bool local = false; // the master the preview runs on
  std::string error;  // the master could not be asked; nothing below is known then
  std::vector<PackageFact> packages;  // kPlanPackages, in order
  std::optional<bool> etcd_healthy;   // the local etcd member answered its status; unset: not asked
  std::string etcd_detail;            // the status text, or why it did not answer
  std::optional<bool> holds_vip;      // an interface holds the virtual IP; unset: no virtual IP to look for

  bool operator==(const NodeFacts&) const = default;
  // The package of that name, or nullptr.
  const PackageFact* Package(std::string_view name) const;
};

// One image of the target release in the registry.
struct ImageFact {
  std::string image;            // "name:tag", behind the registry location
  std::optional<bool> present;  // the registry has its manifest; unset: it could not be asked
  std::string error;
};

// Everything the preview found.
struct PlanFacts {
  std::string word;      // "update" or "upgrade", as typed
  std::string target;    // the installed kubeadm version-release on this master
  std::string registry;  // the registry the upgrade would use; empty when unknown
  std::string registry_error;
  std::string record_error;  // the cluster record could not be read
  std::string vip;           // the virtual IP of the record, empty when the cluster has none
  std::vector<NodeFacts> nodes;       // the record's masters, in its order (this one first)
  std::vector<ImageFact> images;      // the target release's images
  std::string images_error;           // the image list could not be made (no catalogue row)
  std::optional<std::string> pods_error;  // the pod-count gate's error; unset when it passed
  bool pods_checked = false;
};

// One line of the verdict: the gate, what it is about (a master, an image, or empty for the cluster)
// and why.
struct PlanReason {
  std::string gate;
  std::string subject;
  std::string text;

  bool operator==(const PlanReason&) const = default;
};

struct PlanDecision {
  std::vector<PlanReason> stops;  // why the upgrade would stop; empty: it would go ahead
  std::vector<PlanReason> notes;  // what is worth knowing but does not stop it
};

// Decides from the facts, with the upgrade's own checks: the version-skew rule
// (checkUpgradeCompatibility) on every master's kubelet, the pod-count gate's result, the registry name
// check (checkRegistry). Stops: an unreadable record, a master that could not be asked, an unknown or
// refused kubelet version, a package yum does not list or could not be asked about, an unknown or
// refused registry, an image that is missing or could not be asked about, no image list, the pod-count
// gate. Notes only: an etcd member that does not answer, and a virtual IP held by no master or by more
// than one (the upgrade itself does not look at either). Never fails.
PlanDecision decidePlan(const PlanFacts& facts);

// The preview as text, ending with a line that says whether the upgrade would stop.
std::string RenderPlanText(const PlanFacts& facts, const PlanDecision& decision);

// The preview as one JSON document (pretty-printed, without a final line end). Fields: "action",
// "target", "target_release", "registry", "registry_error", "record_error", "virtual_ip", "masters"
// (each "node", "local", "error", "packages" (each "name", "installed", "installed_error", "target",
// "listed", "listed_error"), "version_skew" ("ok" and "error"), "etcd" ("healthy", "detail"),
// "holds_virtual_ip"), "images" (each "image", "reference", "present", "error"), "images_error",
// "running_pods" ("checked", "ok", "error"), "would_stop", "stops" and "notes" (each "gate", "subject",
// "text"). Unknown values are null.
std::string RenderPlanJson(const PlanFacts& facts, const PlanDecision& decision);

// The line a master prints for "--plan-node-json": its facts as one line of compact JSON, without the
// node address (the asking master knows it).
std::string NodeFactsLine(const NodeFacts& facts);

// The facts in the first line of output that is a node line, with node set to the given address.
// Fails with "no plan answer in the output" or "invalid plan answer: <why>".
Result<NodeFacts> ParseNodeFactsLine(std::string_view output, std::string_view node);

}  // namespace corvane::upgrade
