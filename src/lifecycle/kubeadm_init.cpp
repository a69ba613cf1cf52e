#include "lifecycle/kubeadm_init.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/secrets.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"
#include "util/progress.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {

int initAttemptLimit(int attempt) { return 60 * attempt + 125; }

Result<std::string> initFirstMaster(const config::ClusterConfig& config, std::string_view runDir) {
  constexpr int kAttempts = 3;
  const std::vector<std::string> args = {"init", "--config", fmt::format("{}kubeadm-config-{}", runDir, config.MyIp),
                                         "--ignore-preflight-errors=all"};
  // kubeadm prints the bootstrap token in its join line; what goes to the log names the token's ID only.
  const std::vector<std::string> secrets = config.Token.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{config.Token};
  // Both outputs are collected across attempts: a later attempt appends to what an earlier one left.
  std::string out, err;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    olog::Out(fmt::format("Setting up first master ... (maximum wait time {} seconds)\n", initAttemptLimit(attempt)));
    exec::CapturedRun run = [&] {
      utils::WaitProgress progress(fmt::format("kubeadm init, attempt {} of {}", attempt, kAttempts),
                                   std::chrono::seconds(initAttemptLimit(attempt)));
      return exec::RunCaptured(initAttemptLimit(attempt), "kubeadm", args);
    }();
    out += run.out;
    err += run.err;
    if (!run.timed_out) {
      if (run.error) {
        olog::Log(exec::HideSecrets(run.error->text(), secrets));
        olog::Out(fmt::format("{} {}\n", err, out));
        return Fail(*run.error);
      }
      return out;
    }
    olog::Out("Timeout retrying ... \n");
    exec::CmdResult reset = exec::Run(exec::kDefaultTimeout, "kubeadm", {"reset", "--force"});
    if (!reset.ok()) {
      olog::Log(reset.error->text());
      return Fail(*reset.error);
    }
  }
  olog::Log(exec::HideSecrets(fmt::format("kubeadm init stderr: {} stdout: {}", err, out), secrets));
  return Fail("Fatal error occurred in setting up master ... please try to re-run corvane");
}

Result<std::string> workerJoinText(const config::ClusterConfig& config, std::string_view kubeadmOutput) {
  TRY_ASSIGN(std::string kubeadm, release::getRPMVersion("kubeadm"));
  TRY_ASSIGN(std::string tag, release::GetImageTag(config.ImageVersion, kubeadm));
  const std::string reference = config.Image + ":" + tag;
  std::string text = utils::ReplaceAll(kubeadmOutput, "kubeadm join", "corvane join " + reference);
  if (config.KproxyMode == "ipvs") text = utils::ReplaceAll(text, reference, reference + " IPVS");
  return text;
}

}  // namespace corvane::lifecycle
