#include "lifecycle/join.hpp"

#include <fmt/format.h>

#include "checks/check.hpp"
#include "clients/docker.hpp"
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

namespace corvane::lifecycle {
namespace {

Error Logged(Error e) {
  olog::Log(e.text());
  return e;
}

// The bootstrap tokens among kubeadm's arguments ("--token X" or "--token=X", and the discovery and TLS
// bootstrap forms), so their secret halves can be kept off the console and out of the log.
std::vector<std::string> TokensIn(const std::vector<std::string>& args) {
  static const std::vector<std::string> kFlags = {"--token", "--discovery-token", "--tls-bootstrap-token"};
  std::vector<std::string> tokens;
  for (size_t i = 0; i < args.size(); ++i) {
    for (const std::string& flag : kFlags) {
      if (args[i] == flag && i + 1 < args.size()) tokens.push_back(args[i + 1]);
      if (args[i].starts_with(flag + "=")) tokens.push_back(args[i].substr(flag.size() + 1));
    }
  }
  return tokens;
}

// text with every token replaced by its ID (the part before "."), or by "<hidden>" when it has none.
std::string HideTokens(std::string text, const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    size_t dot = token.find('.');
    text = utils::ReplaceAll(text, token, dot == std::string::npos ? "<hidden>" : token.substr(0, dot));
  }
  return text;
}

std::vector<std::string> HideTokens(std::vector<std::string> lines, const std::vector<std::string>& tokens) {
  for (std::string& line : lines) line = HideTokens(std::move(line), tokens);
  return lines;
}

// Runs kubeadm join and shows its output; a failure is shown on one "[ERROR]" line and returned.
Status RunKubeadmJoin(const std::vector<std::string>& args) {
  const std::vector<std::string> tokens = TokensIn(args);
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "kubeadm", args);
  const std::vector<std::string> out = HideTokens(r.out, tokens);
  const std::vector<std::string> err = HideTokens(r.err, tokens);
  if (!r.ok()) {
    Error e(HideTokens(r.error->text(), tokens));
    olog::Log(e.text());
    olog::Out(fmt::format("[ERROR] {} {} {}\n", utils::FormatList(out), utils::FormatList(err), e.text()));
    return Fail(e);
  }
  for (const std::string& line : out) olog::Out(line + "\n");
  for (const std::string& line : err) olog::Out(line + "\n");
  return Ok();
}

}  // namespace

JoinWords parseJoinWords(const std::vector<std::string>& words) {
  JoinWords w;
  w.KubeadmArgs.push_back("join");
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
  const size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("invalid image reference {}: expected <registry>:<tag>", utils::Quote(reference)));
  }
  return ImageReference{std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Status HandleClient(const std::vector<std::string>& words, std::string_view supportDir, std::string_view runDir) {
  if (words.empty()) return Fail(Logged(Error("Empty string pass to join")));
  const JoinWords parsed = parseJoinWords(words);

  checks::SystemFeature feature{.Ipvs = parsed.Ipvs, .Keepalived = false, .KeepalivedVIP = ""};
  if (checks::RunCheck("worker", "0", feature, parsed.Assume, false) != 0) {
    return Fail(Logged(Error("Some of the environment checks are not passing")));
  }
  olog::Out("Checking env ...\n");
  if (parsed.Assume) {
    std::vector<std::string> args = {std::string(supportDir) + "envcheck.sh"};
    if (parsed.Ipvs) args.emplace_back("ipvs");
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", args);
    if (!r.ok()) return Fail(Logged(*r.error));
  }

  auto reference = splitImageReference(words[0]);
  if (!reference) return Fail(Logged(reference.error()));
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
  if (Status s = config::MakeDirectories(runDir, 0644); !s) return Fail(Logged(s.error()));
  TRY_STATUS(config::ReplacePodImage(cluster, supportDir, runDir));
  TRY_STATUS(FixImageRegistryV2(runDir, &cluster, nullptr));
  TRY_STATUS(ReloadKubelet());

  TRY_STATUS(RunKubeadmJoin(parsed.KubeadmArgs));

  if (Status s = config::MakeDirectories(paths::kManifestsDir, 0644); !s) return Fail(Logged(s.error()));
  return Ok();
}

}  // namespace corvane::lifecycle
