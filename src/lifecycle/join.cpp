/*
 * Joins this node to a cluster as a worker. parseJoinWords separates this program's own words from
 * those passed to kubeadm join. HandleClient then runs the steps in a fixed order: node checks, an
 * image pull to test registry access, teardown, kubelet registry setup, kubelet reload, and
 * kubeadm join. The pull comes before the teardown, so a bad registry stops the join before the
 * node changes.
 */
#include "lifecycle/join.hpp"

#include <fmt/format.h>

#include "checks/check.hpp"
#include "docker/docker.hpp"
#include "config/cluster_config.hpp"
#include "config/prepare.hpp"
#include "config/render.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "lifecycle/kubelet.hpp"
#include "lifecycle/teardown.hpp"
#include "paths.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::lifecycle {
namespace {

// Runs kubeadm join and shows its output; a failure is shown on one "[ERROR]" line and returned. The
// runner has already replaced the bootstrap token's secret by its ID everywhere.
Status RunKubeadmJoin(const std::vector<std::string>& args) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "kubeadm", args);
  if (!r.ok()) {
    olog::Log(r.error->text());
    // On failure the output appears only on this console line, not in the log. On success stdout
    // is printed in full before stderr.
    olog::Out(fmt::format("[ERROR] {} {} {}\n", utils::FormatList(r.out), utils::FormatList(r.err), r.error->text()));
    return Fail(*r.error);
  }
  for (const std::string& line : r.out) olog::Out(line + "\n");
  for (const std::string& line : r.err) olog::Out(line + "\n");
  return Ok();
}

}  // namespace

JoinWords parseJoinWords(const std::vector<std::string>& words) {
  JoinWords w;
  w.KubeadmArgs.push_back("join");
  // Index 0, the image reference, is handled by HandleClient and never forwarded to kubeadm.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "IPVS") {
      w.Ipvs = true;
    } else if (word.starts_with("--assume") && word.find("--assume=") != std::string::npos) {
      std::string value = utils::ToLower(utils::TrimSpace(word.substr(word.find("--assume=") + 9)));
      if (value == "yes" || value == "y") w.Assume = true;
    } else {
      w.KubeadmArgs.push_back(word);
    }
  }
  w.KubeadmArgs.push_back("--ignore-preflight-errors=all");
  return w;
}

Result<ImageReference> splitImageReference(std::string_view reference) {
  // The last colon is used, so a registry port, as in "host:5000/k8s:v1.13.5", stays in the image
  // part.
  const size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("invalid image reference {}: expected <registry>:<tag>", utils::Quote(reference)));
  }
  return ImageReference{std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Status HandleClient(const std::vector<std::string>& words, std::string_view supportDir, std::string_view runDir) {
  if (words.empty()) return Fail(utils::Logged(Error("Empty string pass to join")));
  const JoinWords parsed = parseJoinWords(words);

  checks::SystemFeature feature{.Ipvs = parsed.Ipvs, .Keepalived = false, .KeepalivedVIP = ""};
  // Any nonzero result from the worker check suite counts as failure.
  if (checks::RunCheck("worker", "0", feature, parsed.Assume, false) != 0) {
    return Fail(utils::Logged(Error("Some of the environment checks are not passing")));
  }
  olog::Out("Checking env ...\n");
  if (parsed.Assume) {
    // supportDir is concatenated directly, so it must end in a separator.
    std::vector<std::string> args = {std::string(supportDir) + "envcheck.sh"};
    if (parsed.Ipvs) args.emplace_back("ipvs");
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", args);
    if (!r.ok()) return Fail(utils::Logged(*r.error));
  }

  auto reference = splitImageReference(words[0]);
  if (!reference) return Fail(utils::Logged(reference.error()));
  config::ClusterConfig cluster;
  cluster.Image = reference->Image;
  cluster.ImageVersion = reference->ImageVersion;
  cluster.Nodes = {"client"};
  cluster.MyIp = "client";

  olog::Out(fmt::format("Trying to pull image kube-proxy {} from {}\n", cluster.ImageVersion, cluster.Image));
  // Each step below logs its own failure.
  TRY_STATUS(docker::TryPullImage(cluster.Image, "/kube-proxy:" + cluster.ImageVersion));

  olog::Out("Cleaning up ...\n");
  TRY_STATUS(KubeadmCleanUp(true));
  if (Status s = config::MakeDirectories(runDir, 0644); !s) return Fail(utils::Logged(s.error()));
  TRY_STATUS(config::ReplacePodImage(cluster, supportDir, runDir));
  TRY_STATUS(FixImageRegistryV2(runDir, &cluster, nullptr));
  TRY_STATUS(ReloadKubelet());

  TRY_STATUS(RunKubeadmJoin(parsed.KubeadmArgs));

  // Runs after kubeadm join has already succeeded, so a failure here is reported on a joined node.
  if (Status s = config::MakeDirectories(paths::kManifestsDir, 0644); !s) return Fail(utils::Logged(s.error()));
  return Ok();
}

}  // namespace corvane::lifecycle
