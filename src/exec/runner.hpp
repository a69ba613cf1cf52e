// The local command runner: every host program runs through Run (or the streaming execCommandAdvanced).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::exec {

// What Run gives back. On success `out` holds the trimmed output split into lines (an empty output is one
// empty line) and `err` is empty. On failure each list holds the whole trimmed text as one element and
// `error` is set; on a time-out both lists are empty.
struct CmdResult {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  // The output lines joined by line ends.
  std::string Stdout() const;
};

inline constexpr int kDefaultTimeout = 180;

// What RunCaptured gives back: the child's whole standard output and standard error as they came (not
// trimmed), and how it ended.
struct CapturedRun {
  std::string out;
  std::string err;
  bool timed_out = false;
  std::optional<Error> error;  // the failure or time-out text, as Run reports it
};

// The core of Run, for callers that need the raw output of every attempt (kubeadm init collects it
// across attempts): the same debug echo, live output under DEBUG, hidden secrets and log lines as Run.
CapturedRun RunCaptured(int timeout, std::string_view command, const std::vector<std::string>& args);

// Runs command with args under a deadline of timeout seconds. With args empty, command is a whole
// command line split at every single space (no quoting). Failures and time-outs are logged.
// With DEBUG=1 the command line and its output are shown live (a line at a time while the process knows
// a secret). Secrets among the arguments (secrets.hpp) become known to the process; what a run shows and
// logs, and its time-out text, hide every known secret, while its output hides only the secrets among
// its own arguments.
CmdResult Run(int timeout, std::string_view command, const std::vector<std::string>& args = {});

// Runs a long command showing its output live (standard output and standard error) while capturing
// standard output; what it shows hides the process's known secrets (a line at a time while it knows any),
// the output it returns keeps them. timeout 0 means 180 seconds. Returns the trimmed output lines; a
// time-out is returned as an error; any other failure is logged and ends the process with status 1.
Result<std::vector<std::string>> execCommandAdvanced(int timeout, std::string_view command,
                                                     const std::vector<std::string>& args);

}  // namespace corvane::exec
