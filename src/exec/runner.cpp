/*
 * Runs local programs through the spawn function that execCommandCtx() returns, with an
 * OutputCapture taking both streams. RunCaptured does the spawn, echo and log lines and hands back
 * the raw text; Run reshapes that into a CmdResult; execCommandAdvanced spawns on its own with
 * output always shown, and ends the process on any failure other than a time-out.
 */
#include "exec/runner.hpp"

#include <fmt/format.h>

#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "exec/output_capture.hpp"
#include "exec/secrets.hpp"
#include "exec/spawn.hpp"
#include "util/debug.hpp"
#include "util/exit.hpp"
#include "util/strings.hpp"

namespace corvane::exec {
namespace {

// Trimming first drops the final line end, so "a\nb\n" becomes {"a", "b"} with no trailing empty
// element.
std::vector<std::string> SplitLines(const std::string& captured) {
  return utils::Split(utils::TrimSpace(captured), "\n");
}

// The text names the command and its arguments, so it goes through the known-secrets filter, with
// the command's own secrets passed in as well.
std::string TimeoutText(int timeout, std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& secrets) {
  return olog::HideKnownSecrets(
      fmt::format("Timeout after {} second when running: {} {}", timeout, command, utils::FormatList(args)), secrets);
}

// Prints the debug end marker when it leaves scope (after the result and any log line are made).
struct DebugEndMarker {
  bool on;
  ~DebugEndMarker() {
    if (on) olog::Msg{.Reason = "--------- End cmd output ---------"}.Print("DEBUG");
  }
};

}  // namespace

std::string CmdResult::Stdout() const { return utils::Join(out, "\n"); }

CapturedRun RunCaptured(int timeout, std::string_view command, const std::vector<std::string>& args) {
  SpawnRequest req;
  req.timeout = std::chrono::seconds(timeout);
  // With no args the command line is split at single spaces: "kubectl get pods" runs kubectl with
  // {"get", "pods"}.
  if (args.empty()) {
    std::vector<std::string> words = utils::Split(command, " ");
    req.program = words.front();
    req.args.assign(words.begin() + 1, words.end());
  } else {
    req.program = std::string(command);
    req.args = args;
  }

  // What the run shows and logs hides every secret the process knows, those among the arguments
  // included; what it returns hides only those among the arguments (output_capture.hpp). The output is
  // shown under DEBUG.
  const bool debug = utils::Debug();
  OutputCapture capture(SecretsIn(req.args), debug);
  const std::vector<std::string>& secrets = capture.secrets();
  if (debug) {
    olog::Msg{.Reason = olog::HideKnownSecrets(fmt::format("Running cmd: '{} {}'\n", command, utils::Join(args, " ")))}
        .Print("DEBUG");
  }
  // Made before the spawn, so the end marker prints on every way out of the function, after the
  // error log lines below.
  DebugEndMarker end_marker{debug};

  CapturedRun run;
  // The spawn writes into the capture's sinks as output arrives; FinishEcho must come next, so a
  // partial last line the echo held back is shown before the end marker.
  SpawnOutcome outcome = execCommandCtx()(req, capture.out(), capture.err());
  capture.FinishEcho();
  run.out = capture.TakeOut();
  run.err = capture.TakeErr();

  if (outcome.timed_out) {
    std::string text = TimeoutText(timeout, command, args, secrets);
    olog::Log("[ERROR] " + text);
    run.timed_out = true;
    run.error = Error(text);
  } else if (auto failure = outcome.failure()) {
    olog::Log(fmt::format("Error: {} | STDERR: [{}] | STDOUT [{}]", failure->text(), utils::TrimSpace(run.err),
                          utils::TrimSpace(run.out)));
    run.error = std::move(failure);
  }
  return run;
}

CmdResult Run(int timeout, std::string_view command, const std::vector<std::string>& args) {
  CapturedRun run = RunCaptured(timeout, command, args);
  CmdResult result;
  if (run.timed_out) {
    result.error = std::move(run.error);
  } else if (run.error) {
    result.out = {utils::TrimSpace(run.out)};
    result.err = {utils::TrimSpace(run.err)};
    result.error = std::move(run.error);
  } else {
    result.out = SplitLines(run.out);
  }
  return result;
}

Result<std::vector<std::string>> execCommandAdvanced(int timeout, std::string_view command,
                                                     const std::vector<std::string>& args) {
  // Only 0 selects the 180-second default; any other value is used as given.
  if (timeout == 0) timeout = kDefaultTimeout;
  SpawnRequest req{std::string(command), args, std::chrono::seconds(timeout)};
  // Always shown, unlike Run, so a long command's progress is visible without DEBUG.
  OutputCapture capture(SecretsIn(args), /*show=*/true);
  const std::vector<std::string>& secrets = capture.secrets();
  SpawnOutcome outcome = execCommandCtx()(req, capture.out(), capture.err());
  capture.FinishEcho();

  if (outcome.timed_out) {
    std::string text = TimeoutText(timeout, command, args, secrets);
    olog::Log(text);
    return Fail(text);
  }
  if (auto failure = outcome.failure()) {
    olog::Log(HideSecrets(fmt::format("Failed running command: {} {}: {}", command, utils::FormatList(args), failure->text()),
                          secrets));
    utils::Exit(1);
  }
  // Uses the text as printed, not TakeOut, so a token in the output (for instance in a join line)
  // reaches the caller intact.
  return SplitLines(capture.out_as_printed());
}

}  // namespace corvane::exec
