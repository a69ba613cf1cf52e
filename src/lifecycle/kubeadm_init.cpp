/*
 * Runs kubeadm init on the first master, giving each attempt a longer deadline and resetting
 * kubeadm after every timed-out attempt. It then turns kubeadm's printed join instructions into a
 * corvane join line. The standard output returned by initFirstMaster is the input to
 * workerJoinText, so the worker join text exists only after an init that succeeded.
 */
#include "lifecycle/kubeadm_init.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "util/progress.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {

// Each attempt gets 60 seconds more than the one before: attempt 1 gets 185 seconds and attempt 3
// gets 305.
int initAttemptLimit(int attempt) { return 60 * attempt + 125; }

Result<std::string> initFirstMaster(const config::ClusterConfig& config, std::string_view runDir) {
  constexpr int kAttempts = 3;
  const std::vector<std::string> args = {"init", "--config", fmt::format("{}kubeadm-config-{}", runDir, config.MyIp),
                                         "--ignore-preflight-errors=all"};
  // kubeadm prints the bootstrap token while it works and in its join line; the log and the console show
  // its ID only (a token made while rendering is known already).
  olog::RememberSecret(config.Token);
  // Both outputs are collected across attempts: a later attempt appends to what an earlier one left.
  std::string out, err;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    olog::Out(fmt::format("Setting up first master ... (maximum wait time {} seconds)\n", initAttemptLimit(attempt)));
    // The progress object is a local of the lambda, so it lives only while kubeadm runs and is
    // gone before the result is examined.
    exec::CapturedRun run = [&] {
      utils::WaitProgress progress(fmt::format("kubeadm init, attempt {} of {}", attempt, kAttempts),
                                   std::chrono::seconds(initAttemptLimit(attempt)));
      return exec::RunCaptured(initAttemptLimit(attempt), "kubeadm", args);
    }();
    out += run.out;
    err += run.err;
    // Only a time-out leads to another attempt; any other failure ends the loop with kubeadm's
    // error. On success, the returned text also holds the output of earlier attempts that timed
    // out.
    if (!run.timed_out) {
      if (run.error) {
        olog::Log(run.error->text());
        olog::Out(olog::HideKnownSecrets(fmt::format("{} {}\n", err, out)));
        return Fail(*run.error);
      }
      return out;
    }
    olog::Out("Timeout retrying ... \n");
    // The reset clears what the timed-out attempt left behind. It also runs after the third
    // time-out, before the loop ends with the fatal message.
    exec::CmdResult reset = exec::Run(exec::kDefaultTimeout, "kubeadm", {"reset", "--force"});
    if (!reset.ok()) {
      olog::Log(reset.error->text());
      return Fail(*reset.error);
    }
  }
  olog::Log(fmt::format("kubeadm init stderr: {} stdout: {}", err, out));
  return Fail("Fatal error occurred in setting up master ... please try to re-run corvane");
}

Result<std::string> workerJoinText(const config::ClusterConfig& config, std::string_view kubeadmOutput) {
  TRY_ASSIGN(std::string kubeadm, release::getRPMVersion("kubeadm"));
  TRY_ASSIGN(std::string tag, release::GetImageTag(config.ImageVersion, kubeadm));
  const std::string reference = config.Image + ":" + tag;
  std::string text = utils::ReplaceAll(kubeadmOutput, "kubeadm join", "corvane join " + reference);
  // This replaces every "reg/k8s:v1" in the text, including any that kubeadm printed itself,
  // giving "reg/k8s:v1 IPVS".
  if (config.KproxyMode == "ipvs") text = utils::ReplaceAll(text, reference, reference + " IPVS");
  return text;
}

}  // namespace corvane::lifecycle
