/*
 * Turns the facts gathered for the upgrade preview into a verdict and renders them. decidePlan
 * walks the facts in a fixed order and collects "stops", which would halt the upgrade, and
 * "notes", which are only warnings. RenderPlanText and RenderPlanJson show the same facts and
 * decision for a person or for a program. NodeFactsLine and ParsePlanNodeFactsLine form a pair: a
 * remote master prints its facts as one compact JSON line, and the asking master finds that line
 * in the command output and turns it back into NodeFacts.
 */
#include "upgrade/plan.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "upgrade/action.hpp"
#include "upgrade/cluster_upgrade.hpp"
#include "upgrade/compatibility.hpp"

namespace corvane::upgrade {
namespace {

using nlohmann::json;

// The key that marks a node line among the other output of the run (the start-up warning comes first).
constexpr std::string_view kNodeLineKey = "plan_node";

// Uses the same spec form as the upgrade's yum install. For example, "kubelet" and "1.13.1-0" give
// "kubelet-1.13.1-0.el7".
std::string PackageSpec(std::string_view name, std::string_view target) {
  return fmt::format("{}-{}.el7", name, target);
}

// Returns empty when the registry is unknown, which becomes null in JSON. For example, "reg:5000"
// and "etcd:3.2.24" give "reg:5000/etcd:3.2.24".
std::string ImageReference(const PlanFacts& facts, const ImageFact& image) {
  return facts.registry.empty() ? std::string() : facts.registry + "/" + image.image;
}

std::string MasterLabel(const NodeFacts& n) { return n.local ? n.node + " (this master)" : n.node; }

// The skew rule's answer for one master: empty when the upgrade may go on.
std::optional<std::string> SkewError(const PlanFacts& facts, const NodeFacts& n) {
  // An unknown kubelet version gives no skew error here, so callers must report the unknown
  // version themselves, as decidePlan does before calling this.
  const PackageFact* kubelet = n.Package("kubelet");
  if (kubelet == nullptr || kubelet->installed.empty()) return std::nullopt;
  Status st = checkUpgradeCompatibility(kubelet->installed, facts.target);
  if (st) return std::nullopt;
  return st.error().text();
}

// Both an empty string and an unset bool become null, so in JSON an empty string cannot be told
// apart from an unknown value.
json Nullable(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }
json Nullable(const std::optional<bool>& b) { return b ? json(*b) : json(nullptr); }

// Keeps the reasons in the order decidePlan added them.
json ReasonsJson(const std::vector<PlanReason>& reasons) {
  json out = json::array();
  for (const PlanReason& r : reasons) out.push_back({{"gate", r.gate}, {"subject", r.subject}, {"text", r.text}});
  return out;
}

}  // namespace

// Linear search that returns the first package with that name.
const PackageFact* NodeFacts::Package(std::string_view name) const {
  for (const PackageFact& p : packages) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Reasons are added in a fixed order: record, running pods, each master in record order, virtual
// IP, registry, then images. The text and JSON renderings keep that order.
PlanDecision decidePlan(const PlanFacts& facts) {
  PlanDecision d;
  auto stop = [&](std::string gate, std::string subject, std::string text) {
    d.stops.push_back({std::move(gate), std::move(subject), std::move(text)});
  };
  auto note = [&](std::string gate, std::string subject, std::string text) {
    d.notes.push_back({std::move(gate), std::move(subject), std::move(text)});
  };

  if (!facts.record_error.empty()) stop("cluster record", "", facts.record_error);
  if (facts.pods_checked && facts.pods_error) stop("running pods", "", *facts.pods_error);

  // vip_known starts true only when the record has a virtual IP. Any master that could not be
  // asked, or that has no holds_vip answer, clears it, so the "no master holds" note needs an
  // answer from every master.
  int vip_holders = 0;
  bool vip_known = !facts.vip.empty();
  for (const NodeFacts& n : facts.nodes) {
    if (!n.error.empty()) {
      stop("master", n.node, "cannot be asked: " + n.error);
      vip_known = false;
      continue;
    }
    const PackageFact* kubelet = n.Package("kubelet");
    // The yum error is appended only when a kubelet fact exists, for example "kubelet version
    // unknown: <error>".
    if (kubelet == nullptr || kubelet->installed.empty()) {
      stop("version skew", n.node,
           "kubelet version unknown" + (kubelet ? ": " + kubelet->installed_error : std::string()));
    } else if (auto skew = SkewError(facts, n)) {
      stop("version skew", n.node, fmt::format("{} (kubelet {}, target {})", *skew, kubelet->installed, facts.target));
    }
    // Each of the three packages is checked separately, so one master can add up to three
    // "packages" stops. A missing fact or an unset listed means yum could not be asked, and false
    // means it does not list the spec.
    for (std::string_view name : kPlanPackages) {
      const PackageFact* p = n.Package(name);
      const std::string spec = PackageSpec(name, facts.target);
      if (p == nullptr || !p->listed) {
        stop("packages", n.node,
             fmt::format("yum could not be asked about {}{}", spec,
                         p && !p->listed_error.empty() ? ": " + p->listed_error : std::string()));
      } else if (!*p->listed) {
        stop("packages", n.node, fmt::format("yum does not list {}", spec));
      }
    }
    // An etcd member only adds a note, and only when it was asked and did not answer.
    if (n.etcd_healthy && !*n.etcd_healthy) note("etcd", n.node, "the local etcd member does not answer: " + n.etcd_detail);
    // value_or(false) counts only masters that answered true.
    if (n.holds_vip.value_or(false)) ++vip_holders;
    if (!n.holds_vip) vip_known = false;
  }
  if (vip_known && vip_holders == 0) note("virtual IP", facts.vip, "no master holds the virtual IP");
  // For example, two holders give "2 masters hold the virtual IP".
  if (vip_holders > 1) note("virtual IP", facts.vip, fmt::format("{} masters hold the virtual IP", vip_holders));

  // A recorded registry error takes the place of the name check, so checkRegistry runs only when
  // no error was recorded.
  if (!facts.registry_error.empty()) {
    stop("registry", "", facts.registry_error);
  } else if (Status st = checkRegistry(facts.registry); !st) {
    stop("registry", facts.registry, st.error().text());
  }
  if (!facts.images_error.empty()) stop("images", "", facts.images_error);
  // Each image whose presence is unset adds "could not be checked", and each absent image adds
  // "not in the registry". With no registry the subject is empty.
  for (const ImageFact& image : facts.images) {
    const std::string ref = ImageReference(facts, image);
    if (!image.present) {
      stop("images", ref, "could not be checked: " + image.error);
    } else if (!*image.present) {
      stop("images", ref, "not in the registry");
    }
  }
  return d;
}

// Prints each master's packages, skew, etcd and virtual IP, then images, pods, warnings, stops,
// and the closing line.
std::string RenderPlanText(const PlanFacts& facts, const PlanDecision& decision) {
  std::string out = fmt::format("{} plan: target version {} (release v{})\n", facts.word, facts.target,
                                TargetBase(facts.target));
  out += fmt::format("Registry: {}\n", facts.registry.empty() ? "unknown" : facts.registry);
  for (const NodeFacts& n : facts.nodes) {
    out += fmt::format("Master {}:\n", MasterLabel(n));
    if (!n.error.empty()) {
      out += fmt::format("  cannot be asked: {}\n", n.error);
      continue;
    }
    for (const PackageFact& p : n.packages) {
      // An unknown version shows its error, for example "unknown (<rpm error>)".
      const std::string installed = p.installed.empty() ? "unknown (" + p.installed_error + ")" : p.installed;
      const std::string listed = !p.listed ? "yum could not be asked (" + p.listed_error + ")"
                                 : *p.listed ? "listed by yum"
                                             : "NOT listed by yum";
      // "{:<8}" pads the name to eight columns so the three package lines line up.
      out += fmt::format("  {:<8} installed {}, target {}: {}\n", p.name, installed, facts.target, listed);
    }
    // A master with an unknown kubelet gets no skew line. A master that could not be asked never
    // reaches this point because of the continue above.
    if (auto skew = SkewError(facts, n)) {
      out += fmt::format("  version skew: refused: {}\n", *skew);
    } else if (const PackageFact* k = n.Package("kubelet"); k && !k->installed.empty()) {
      out += fmt::format("  version skew: ok (kubelet {} -> {})\n", k->installed, facts.target);
    }
    if (n.etcd_healthy) {
      out += fmt::format("  etcd member: {} ({})\n", *n.etcd_healthy ? "answers" : "does not answer", n.etcd_detail);
    }
    if (n.holds_vip) out += fmt::format("  virtual IP {}: {}\n", facts.vip, *n.holds_vip ? "held here" : "not here");
  }
  out += "Images of the target release:\n";
  if (!facts.images_error.empty()) out += fmt::format("  unknown: {}\n", facts.images_error);
  for (const ImageFact& image : facts.images) {
    const std::string state = !image.present ? "could not be checked (" + image.error + ")"
                              : *image.present ? "present"
                                               : "MISSING";
    // With no registry the bare "name:tag" is shown.
    out += fmt::format("  {}: {}\n", facts.registry.empty() ? image.image : ImageReference(facts, image), state);
  }
  if (facts.pods_checked) {
    out += fmt::format("Running pods: {}\n", facts.pods_error ? *facts.pods_error : std::string("enough"));
  }
  // Notes are printed before stops, and both keep decidePlan's order.
  for (const PlanReason& r : decision.notes) {
    out += fmt::format("[WARNING] {}{}: {}\n", r.gate, r.subject.empty() ? "" : " " + r.subject, r.text);
  }
  for (const PlanReason& r : decision.stops) {
    out += fmt::format("[STOP] {}{}: {}\n", r.gate, r.subject.empty() ? "" : " " + r.subject, r.text);
  }
  if (decision.stops.empty()) {
    out += fmt::format("The {} would go ahead; nothing was changed.\n", facts.word);
  } else {
    // For example, one stop gives "(1 reason)" and two give "(2 reasons)".
    out += fmt::format("The {} would stop ({} reason{}); nothing was changed.\n", facts.word, decision.stops.size(),
                       decision.stops.size() == 1 ? "" : "s");
  }
  return out;
}

std::string RenderPlanJson(const PlanFacts& facts, const PlanDecision& decision) {
  json masters = json::array();
  for (const NodeFacts& n : facts.nodes) {
    json packages = json::array();
    for (const PackageFact& p : n.packages) {
      packages.push_back({{"name", p.name},
                          {"installed", Nullable(p.installed)},
                          {"installed_error", Nullable(p.installed_error)},
                          {"target", facts.target},
                          {"listed", Nullable(p.listed)},
                          {"listed_error", Nullable(p.listed_error)}});
    }
    json skew = nullptr;
    // version_skew stays null when the master could not be asked or its kubelet version is
    // unknown, which matches the text rendering.
    if (n.error.empty()) {
      const PackageFact* k = n.Package("kubelet");
      if (k && !k->installed.empty()) {
        auto e = SkewError(facts, n);
        skew = {{"ok", !e.has_value()}, {"error", e ? json(*e) : json(nullptr)}};
      }
    }
    masters.push_back({{"node", n.node},
                       {"local", n.local},
                       {"error", Nullable(n.error)},
                       {"packages", packages},
                       {"version_skew", skew},
                       {"etcd", n.etcd_healthy ? json{{"healthy", *n.etcd_healthy}, {"detail", n.etcd_detail}}
                                               : json(nullptr)},
                       {"holds_virtual_ip", Nullable(n.holds_vip)}});
  }
  json images = json::array();
  for (const ImageFact& image : facts.images) {
    images.push_back({{"image", image.image},
                      {"reference", Nullable(ImageReference(facts, image))},
                      {"present", Nullable(image.present)},
                      {"error", Nullable(image.error)}});
  }
  // "ok" under running_pods is null when the gate was not run, and true only when it ran without
  // error.
  json doc = {
      {"action", facts.word},
      {"target", facts.target},
      {"target_release", "v" + TargetBase(facts.target)},
      {"registry", Nullable(facts.registry)},
      {"registry_error", Nullable(facts.registry_error)},
      {"record_error", Nullable(facts.record_error)},
      {"virtual_ip", Nullable(facts.vip)},
      {"masters", masters},
      {"images", images},
      {"images_error", Nullable(facts.images_error)},
      {"running_pods",
       {{"checked", facts.pods_checked},
        {"ok", facts.pods_checked ? json(!facts.pods_error) : json(nullptr)},
        {"error", facts.pods_error ? json(*facts.pods_error) : json(nullptr)}}},
      {"would_stop", !decision.stops.empty()},
      {"stops", ReasonsJson(decision.stops)},
      {"notes", ReasonsJson(decision.notes)},
  };
  // Indent 2 with the replace error handler turns invalid UTF-8 in any text into the replacement
  // character instead of throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// Plain strings are written rather than nulls because ParseNodeFactsLine reads these fields with
// get<std::string>. The marker key with value 1 is what the parser looks for.
std::string NodeFactsLine(const NodeFacts& n) {
  json packages = json::array();
  for (const PackageFact& p : n.packages) {
    packages.push_back({{"name", p.name},
                        {"installed", p.installed},
                        {"installed_error", p.installed_error},
                        {"listed", Nullable(p.listed)},
                        {"listed_error", p.listed_error}});
  }
  json line = {{std::string(kNodeLineKey), 1},
               {"packages", packages},
               {"etcd_healthy", Nullable(n.etcd_healthy)},
               {"etcd_detail", n.etcd_detail},
               {"holds_vip", Nullable(n.holds_vip)}};
  // Indent -1 keeps the document on one line, which the line-by-line parser needs.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<NodeFacts> ParseNodeFactsLine(std::string_view output, std::string_view node) {
  // A missing or null key gives an unset value. A non-bool value throws a json exception, which is
  // caught below.
  auto optional_bool = [](const json& j, const char* key) -> std::optional<bool> {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return j.at(key).get<bool>();
  };
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // A cheap filter: lines that do not start with '{' or lack the key text are skipped before any
    // parse.
    if (!line.starts_with('{') || line.find(kNodeLineKey) == std::string_view::npos) continue;
    try {
      const json j = json::parse(line);
      // A valid object whose marker appears only in a value is skipped rather than failing.
      if (!j.is_object() || !j.contains(kNodeLineKey)) continue;
      NodeFacts n;
      n.node = std::string(node);
      // A missing "packages" or field throws, so the first candidate line that is malformed ends
      // the search with "invalid plan answer" instead of trying later lines.
      for (const json& p : j.at("packages")) {
        n.packages.push_back({.name = p.at("name").get<std::string>(),
                              .installed = p.at("installed").get<std::string>(),
                              .installed_error = p.at("installed_error").get<std::string>(),
                              .listed = optional_bool(p, "listed"),
                              .listed_error = p.at("listed_error").get<std::string>()});
      }
      n.etcd_healthy = optional_bool(j, "etcd_healthy");
      // A missing etcd_detail defaults to an empty string.
      n.etcd_detail = j.value("etcd_detail", "");
      n.holds_vip = optional_bool(j, "holds_vip");
      return n;
    } catch (const json::exception& e) {
      return Fail(fmt::format("invalid plan answer: {}", e.what()));
    }
  }
  return Fail("no plan answer in the output");
}

}  // namespace corvane::upgrade
