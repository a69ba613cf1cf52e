#include "exec/runner.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "exec/spawn.hpp"
#include "util/debug.hpp"
#include "util/exit.hpp"
#include "util/strings.hpp"

namespace corvane::exec {
namespace {

std::vector<std::string> SplitLines(const std::string& captured) {
  return utils::Split(utils::TrimSpace(captured), "\n");
}

std::string TimeoutText(int timeout, std::string_view command, const std::vector<std::string>& args) {
  return fmt::format("Timeout after {} second when running: {} {}", timeout, command, utils::FormatList(args));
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

CmdResult Run(int timeout, std::string_view command, const std::vector<std::string>& args) {
  SpawnRequest req;
  req.timeout = std::chrono::seconds(timeout);
  if (args.empty()) {
    std::vector<std::string> words = utils::Split(command, " ");
    req.program = words.front();
    req.args.assign(words.begin() + 1, words.end());
  } else {
    req.program = std::string(command);
    req.args = args;
  }

  const bool debug = utils::Debug();
  if (debug) {
    olog::Msg{.Reason = fmt::format("Running cmd: '{} {}'\n", command, utils::Join(args, " "))}.Print("DEBUG");
  }
  DebugEndMarker end_marker{debug};

  std::string out_buf, err_buf;
  SpawnOutcome outcome = execCommandCtx()(
      req,
      [&](std::string_view chunk) {
        out_buf.append(chunk);
        if (debug) olog::Out(chunk);
      },
      [&](std::string_view chunk) {
        err_buf.append(chunk);
        if (debug) olog::ErrOut(chunk);
      });

  CmdResult result;
  if (outcome.timed_out) {
    std::string text = TimeoutText(timeout, command, args);
    olog::Log("[ERROR] " + text);
    result.error = Error(text);
    return result;
  }
  if (auto failure = outcome.failure()) {
    std::string out = utils::TrimSpace(out_buf), err = utils::TrimSpace(err_buf);
    olog::Log(fmt::format("Error: {} | STDERR: [{}] | STDOUT [{}]", failure->text(), err, out));
    result.out = {out};
    result.err = {err};
    result.error = std::move(failure);
    return result;
  }
  result.out = SplitLines(out_buf);
  return result;
}

Result<std::vector<std::string>> execCommandAdvanced(int timeout, std::string_view command,
                                                     const std::vector<std::string>& args) {
  if (timeout == 0) timeout = kDefaultTimeout;
  SpawnRequest req{std::string(command), args, std::chrono::seconds(timeout)};
  std::string out_buf;
  SpawnOutcome outcome = execCommandCtx()(
      req,
      [&](std::string_view chunk) {
        out_buf.append(chunk);
        olog::Out(chunk);
      },
      [&](std::string_view chunk) { olog::ErrOut(chunk); });

  if (outcome.timed_out) {
    std::string text = TimeoutText(timeout, command, args);
    olog::Log(text);
    return Fail(text);
  }
  if (auto failure = outcome.failure()) {
    olog::Log(fmt::format("Failed running command: {} {}: {}", command, utils::FormatList(args), failure->text()));
    utils::Exit(1);
  }
  return SplitLines(out_buf);
}

}  // namespace corvane::exec
