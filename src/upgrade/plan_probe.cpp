/*
 * Gathers the facts for the upgrade preview and runs it. GatherPlan takes the target from the
 * installed kubeadm, then reads the cluster record, runs the pod-count gate and finds the
 * registry. It reads this master directly and asks each other master over SSH to run
 * "--plan-node-json", whose line ParseNodeFactsLine decodes. It then asks the registry for each
 * target image's manifest. handleUpdatePlan parses the words, gathers the facts (holding back
 * console output in JSON mode), decides, renders, and returns 1 when any stop reason exists.
 */
#include "upgrade/plan_probe.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "etcd/etcdcli.hpp"
#include "kube/kube_api.hpp"
#include "config/cluster_config.hpp"
#include "config/node_layout.hpp"
#include "console/held_output.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/lazy_ssh.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "paths.hpp"
#include "recovery/sanity.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "upgrade/local_master.hpp"
#include "upgrade/registry_probe.hpp"
#include "util/strings.hpp"

namespace corvane::upgrade {
namespace {

constexpr std::string_view kPlanRegistryOption = "--registry=";
constexpr std::string_view kNoMatch = "No matching Packages to list";

// Whether an interface of this host has exactly the address.
Result<bool> HoldsAddress(std::string_view vip) {
  TRY_ASSIGN(const auto ifaces, net::ListInterfaces());
  for (const net::InterfaceAddrs& i : ifaces) {
    for (const std::string& a : i.addrs) {
      if (std::string_view(a).substr(0, a.find('/')) == vip) return true;
    }
  }
  return false;
}

// The local etcd member's status: unset when this node has no etcd TLS files (no member to ask).
void ReadEtcd(NodeFacts& n) {
  // Without TLS files etcd_healthy stays unset, so neither decidePlan nor the renderings mention
  // etcd for this master.
  auto tls = etcd::CheckEtcdTLSFiles();
  if (!tls) return;
  etcd::EtcdAPI api;
  api.etcdTLS = *tls;
  auto status = api.GetStatus(etcd::kClientEndpoint);
  n.etcd_healthy = status.has_value();
  n.etcd_detail = status ? *status : status.error().text();
}

}  // namespace

// Skips empty versions and duplicate "name:tag" strings. If rel.Release equals the tag, kube-proxy
// appears once; otherwise both kube-proxy tags are listed.
Result<std::vector<std::string>> TargetImages(std::string_view target) {
  TRY_ASSIGN(const std::string tag, upgradeImageTag(target));
  TRY_ASSIGN(const release::Image rel, release::GetReleaseData(target, true));
  std::vector<std::string> images;
  auto add = [&](std::string_view name, std::string_view version) {
    if (version.empty()) return;
    std::string image = fmt::format("{}:{}", name, version);
    if (std::ranges::find(images, image) == images.end()) images.push_back(std::move(image));
  };
  for (std::string_view name : {"kube-apiserver", "kube-controller-manager", "kube-scheduler", "kube-proxy"}) {
    add(name, tag);
  }
  add("kube-proxy", rel.Release);
  add("etcd", rel.Etcd);
  add("coredns", rel.CoreDNS);
  add("pause", kPauseTag);
  add("flannel", rel.Flannel);
  add("kubernetes-dashboard", rel.Dashboard);
  return images;
}

// A successful "yum list" means the spec is listed. A failure whose stderr contains "No matching
// Packages to list" means it is not listed. Any other failure becomes an error.
Result<bool> YumLists(std::string_view spec) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "yum", {"list", std::string(spec)});
  if (r.ok()) return true;
  const std::string err = utils::Join(r.err, " ");
  if (err.find(kNoMatch) != std::string::npos) return false;
  return Fail(fmt::format("yum list {}: {} {}", spec, r.error->text(), utils::FormatList(r.err)));
}

// Each failed lookup is recorded in its fact instead of ending the read. node and local are left
// for the caller to set.
NodeFacts ReadPlanNode(std::string_view target, std::string_view vip) {
  NodeFacts n;
  for (std::string_view name : kPlanPackages) {
    PackageFact p{.name = std::string(name)};
    if (auto v = release::getRPMVersion(name)) {
      p.installed = *v;
    } else {
      p.installed_error = v.error().text();
    }
    if (auto listed = YumLists(fmt::format("{}-{}.el7", name, target))) {
      p.listed = *listed;
    } else {
      p.listed_error = listed.error().text();
    }
    n.packages.push_back(std::move(p));
  }
  ReadEtcd(n);
  // A failed interface lookup is only logged and leaves holds_vip unset, which decidePlan treats
  // as an unknown virtual IP.
  if (!vip.empty()) {
    if (auto held = HoldsAddress(vip)) {
      n.holds_vip = *held;
    } else {
      olog::Log(held.error().text());
    }
  }
  return n;
}

NodeFacts AskPlanNode(const exec::SshConfig& ssh, const std::string& node, std::string_view target,
                      std::string_view vip) {
  // Each argument is quoted with ShellWord, and the virtual IP is added only when the record has
  // one, which matches ParsePlanOptions' two- or three-word form.
  std::string command = fmt::format("{} update {} {}", paths::kInstalledBinary, kPlanNodeJsonOption,
                                    utils::ShellWord(target));
  if (!vip.empty()) command += " " + utils::ShellWord(vip);
  exec::RemoteOutput out = exec::RemoteExecV2(ssh, node + ":22", command);
  NodeFacts n;
  n.node = node;
  if (!out.ok()) {
    olog::Log(fmt::format("{} {} {} {}", command, out.Stdout, out.Stderr, out.error->text()));
    // A corvane without the preview takes the words for an upgrade, asks for confirmation, reads no
    // answer and ends with status 1 before it changes anything.
    n.error = fmt::format("\"{}\" failed there: {}", command, out.error->text());
    return n;
  }
  // Other output before the answer, such as warnings, is skipped by ParseNodeFactsLine, and only
  // the first node line counts.
  auto parsed = ParseNodeFactsLine(out.Stdout, node);
  if (!parsed) {
    n.error = parsed.error().text();
    return n;
  }
  return *parsed;
}

bool IsPlanRequest(const std::vector<std::string>& after_word) {
  return std::ranges::any_of(after_word,
                             [](const std::string& w) { return w == kPlanOption || w == kPlanNodeJsonOption; });
}

Result<PlanOptions> ParsePlanOptions(const std::vector<std::string>& after_word, std::string_view word) {
  PlanOptions o;
  if (!after_word.empty() && after_word[0] == kPlanNodeJsonOption) {
    if (after_word.size() < 2 || after_word.size() > 3 || after_word[1].empty()) {
      return Fail(fmt::format("{} needs the target version", kPlanNodeJsonOption));
    }
    o.node_json = true;
    o.node_target = after_word[1];
    if (after_word.size() == 3) o.node_vip = after_word[2];
    return o;
  }
  for (const std::string& w : after_word) {
    if (w == kPlanOption) continue;
    if (w == kJsonOption) {
      o.json = true;
    } else if (w.starts_with(kPlanRegistryOption) && w.size() > kPlanRegistryOption.size()) {
      o.registry = w.substr(kPlanRegistryOption.size());
    } else {
      return Fail(fmt::format("unknown option \"{}\" for {} {} (expected --registry=<registry> or {})", w, word,
                              kPlanOption, kJsonOption));
    }
  }
  return o;
}

Result<PlanFacts> GatherPlan(std::string_view word, std::string_view registry) {
  PlanFacts f;
  f.word = std::string(word);
  // Without an installed kubeadm version there is no target, so the whole preview fails here.
  TRY_ASSIGN(f.target, release::getRPMVersion("kubeadm"));

  std::optional<config::ClusterConfig> cfg;
  if (auto read = config::ReadHaConfigYaml(config::NodeLayout().description())) {
    cfg = std::move(*read);
    f.vip = cfg->VipIp;
  } else {
    olog::Log(read.error().text());
    f.record_error = read.error().text();
  }
  if (cfg) {
    // The pod-count gate runs only when the record was read.
    f.pods_checked = true;
    if (Status st = recovery::CheckSanity(*cfg); !st) f.pods_error = st.error().text();
  }

  f.registry = std::string(registry);
  // A registry given as an option takes the place of the config map lookup.
  if (f.registry.empty()) {
    auto api = kube::NewKubeCli();
    // A failure to build the client is folded into the same error path, so both produce one
    // registry_error message.
    auto repo = api ? api->GetImageRepository() : Result<std::string>(std::unexpected(api.error()));
    if (repo) {
      f.registry = *repo;
    } else {
      f.registry_error = fmt::format("Failed to get image repository from the config map : {}", repo.error().text());
    }
  }

  if (cfg) {
    exec::LazySsh ssh(cfg->PrivateKey, cfg->User);
    for (const std::string& node : cfg->Nodes) {
      if (node == cfg->MyIp) {
        NodeFacts n = ReadPlanNode(f.target, f.vip);
        n.node = node;
        n.local = true;
        f.nodes.push_back(std::move(n));
        continue;
      }
      // SSH settings are reached only for masters other than this one, and their failure is
      // recorded against each such master.
      const auto& settings = ssh.get();
      if (!settings) {
        f.nodes.push_back({.node = node, .error = settings.error().text()});
        continue;
      }
      f.nodes.push_back(AskPlanNode(*settings, node, f.target, f.vip));
    }
  }
  // This master goes first so that the verdict lists it before the others.
  if (std::ranges::none_of(f.nodes, [](const NodeFacts& n) { return n.local; })) {
    // No record, or this machine is not among its masters: this master is still the one upgraded first.
    NodeFacts n = ReadPlanNode(f.target, f.vip);
    n.node = cfg && !cfg->MyIp.empty() ? cfg->MyIp : std::string("this master");
    n.local = true;
    f.nodes.insert(f.nodes.begin(), std::move(n));
  }

  auto images = TargetImages(f.target);
  if (!images) {
    f.images_error = images.error().text();
  } else {
    RegistryProbe probe(f.registry);
    for (const std::string& image : *images) {
      ImageFact fact{.image = image};
      // With no registry no request is made, and each image is marked "no registry" with presence
      // unset, which decidePlan turns into a stop.
      if (f.registry.empty()) {
        fact.error = "no registry";
      } else if (auto has = probe.HasManifest(image)) {
        fact.present = *has;
      } else {
        fact.error = has.error().text();
      }
      f.images.push_back(std::move(fact));
    }
  }
  return f;
}

Result<int> handleUpdatePlan(const std::vector<std::string>& words) {
  // The first word is the action word, with "update" when there are none. The rest are the
  // options.
  const std::string word = words.empty() ? std::string("update") : words.front();
  const std::vector<std::string> after(words.begin() + (words.empty() ? 0 : 1), words.end());
  TRY_ASSIGN(const PlanOptions opts, ParsePlanOptions(after, word));
  if (opts.node_json) {
    olog::Out(NodeFactsLine(ReadPlanNode(opts.node_target, opts.node_vip)) + "\n");
    return 0;
  }

  Result<PlanFacts> facts;
  if (opts.json) {
    // Only the document reaches standard output; what the steps log still reaches the log.
    olog::HeldOutput held;
    {
      olog::ScopedHoldOutput hold(held);
      facts = GatherPlan(word, opts.registry);
    }
    // Only log entries are written out after gathering. Held console output is dropped so the JSON
    // document stays alone on standard output.
    for (const olog::HeldOutput::Entry& e : held.entries()) {
      if (e.kind == olog::HeldOutput::Kind::kLog) olog::WriteLogLine(e.text);
    }
  } else {
    facts = GatherPlan(word, opts.registry);
  }
  if (!facts) return Fail(facts.error());

  const PlanDecision decision = decidePlan(*facts);
  olog::Log(fmt::format("{} plan: target {}, {} stop reasons", word, facts->target, decision.stops.size()));
  olog::Out((opts.json ? RenderPlanJson(*facts, decision) + "\n" : RenderPlanText(*facts, decision)));
  // Exit status 1 when any stop reason exists, and 0 otherwise.
  return decision.stops.empty() ? 0 : 1;
}

}  // namespace corvane::upgrade
