// Gathering the upgrade preview's facts and the two command forms that use them. Nothing here changes a
// node: packages are read with "rpm -q" and "yum list", images are asked of the registry's HTTP API, the
// cluster through the API server's reads, etcd through one status request, and the other masters run
// "/usr/bin/corvane update --plan-node-json TARGET [VIP]", which reads the same facts there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exec/ssh.hpp"
#include "upgrade/plan.hpp"
#include "util/error.hpp"

namespace corvane::upgrade {

// The images of the target version-release the upgrade needs in the registry, as "name:tag": the four
// control-plane images at the upgrade's image tag (upgradeImageTag), kube-proxy also at the release name
// when that differs (what every master's pull check asks for), etcd, CoreDNS, flannel and the dashboard
// at the release row's versions, and the pause image at the tag the kubelet setting names. Errors:
// upgradeImageTag's and GetReleaseData's.
Result<std::vector<std::string>> TargetImages(std::string_view target);

// Whether yum lists the package spec ("yum list <spec>": installed or available). false when yum answers
// "No matching Packages to list"; any other failure is returned.
Result<bool> YumLists(std::string_view spec);

// This master's facts: the installed kubeadm, kubelet and kubectl ("rpm -q"), whether yum lists each at
// the target, the local etcd member's status (one request with the TLS files of the node; not asked when
// the node has no etcd TLS files), and, when vip is not empty, whether one of its interfaces holds it.
NodeFacts ReadPlanNode(std::string_view target, std::string_view vip);

// Another master's facts from "/usr/bin/corvane update --plan-node-json TARGET [VIP]" run at
// node:22; a failed run or an answer without a node line gives facts with only `error` set.
NodeFacts AskPlanNode(const exec::SshConfig& ssh, const std::string& node, std::string_view target,
                      std::string_view vip);

// The options of the preview, from the words after the action word.
struct PlanOptions {
  bool json = false;
  std::string registry;  // "--registry=<registry>"; empty: the cluster's image repository
  // "--plan-node-json TARGET [VIP]": answer for this master only.
  bool node_json = false;
  std::string node_target;
  std::string node_vip;
};

// True when the words after the action word ask for the preview ("--plan" or "--plan-node-json"
// anywhere among them).
bool IsPlanRequest(const std::vector<std::string>& after_word);

// Parses the words after the action word. Fails with "unknown option \"<word>\" for <word> --plan
// (expected --registry=<registry> or --json)" or "--plan-node-json needs the target version".
Result<PlanOptions> ParsePlanOptions(const std::vector<std::string>& after_word, std::string_view word);

// Gathers every fact for the preview on this master: the target (the installed kubeadm), the cluster
// record, the pod-count gate (CheckSanity), the registry (given, or the cluster's image repository), every
// master of the record (this one read here, the others asked over SSH), and every image of TargetImages
// in the registry. Fails only when the installed kubeadm cannot be read (getRPMVersion's error), as the
// upgrade does.
Result<PlanFacts> GatherPlan(std::string_view word, std::string_view registry);

// The preview command, given the words from the action word on. Prints the plan (text, or the JSON
// document with --json; nothing else reaches standard output then, the log keeps what the steps log)
// and returns 1 when the upgrade would stop, else 0. With --plan-node-json prints this master's node
// line and returns 0. Fails with ParsePlanOptions's or GatherPlan's errors.
Result<int> handleUpdatePlan(const std::vector<std::string>& words);

}  // namespace corvane::upgrade
