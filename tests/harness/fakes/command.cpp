/*
 * Runs helper programs through the process seam's SpawnProcess and gathers both output streams
 * into a RunResult. RunToCompletion folds the spawn outcome into one status: -2 for a deadline,
 * the exit status for a normal end, and the default -1 for a failed start or a signal. RunQuiet
 * keeps only that status, MustRun turns a non-zero one into an exception, and Eventually polls a
 * predicate on the steady clock.
 */
#include "harness/fakes/command.hpp"

#include <stdexcept>
#include <thread>

#include "exec/spawn.hpp"

namespace corvane::testing {

RunResult RunToCompletion(const std::vector<std::string>& argv, int timeout_seconds) {
  // argv must hold at least the program, since front() and begin() + 1 are taken without a check.
  exec::SpawnRequest req{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                         std::chrono::seconds(timeout_seconds)};
  RunResult r;
  exec::SpawnOutcome outcome =
      exec::SpawnProcess(req, [&](std::string_view c) { r.out.append(c); }, [&](std::string_view c) { r.err.append(c); });
  // The timeout is tested first, so a run killed at its deadline reports -2 even though a signal
  // also ended it.
  if (outcome.timed_out) {
    r.status = -2;
  } else if (outcome.started && outcome.term_signal == 0) {
    r.status = outcome.exit_status;
  }
  return r;
}

int RunQuiet(const std::vector<std::string>& argv) { return RunToCompletion(argv).status; }

std::string MustRun(const std::vector<std::string>& argv, const std::string& who, int timeout_seconds) {
  RunResult r = RunToCompletion(argv, timeout_seconds);
  if (r.status != 0) {
    std::string line;
    // Each argument is followed by a space, so "failed" comes right after the line: {"tar", "x"}
    // with status 2 gives "tar x failed (status 2)".
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(who + ": " + line + "failed (" +
                             (r.status == -2 ? std::string("timed out") : "status " + std::to_string(r.status)) +
                             ")\n" + r.out + r.err);
  }
  return r.out;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // The condition is checked before the deadline, so even a zero deadline gets one check.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace corvane::testing
