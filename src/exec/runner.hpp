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

// Runs command with args under a deadline of timeout seconds. With args empty, command is a whole
// command line split at every single space (no quoting). Failures and time-outs are logged.
// With DEBUG=1 the command line and its output are shown live.
CmdResult Run(int timeout, std::string_view command, const std::vector<std::string>& args = {});

// Runs a long command showing its output live (standard output and standard error) while capturing
// standard output. timeout 0 means 180 seconds. Returns the trimmed output lines; a time-out is
// returned as an error; any other failure is logged and ends the process with status 1.
Result<std::vector<std::string>> execCommandAdvanced(int timeout, std::string_view command,
                                                     const std::vector<std::string>& args);

}  // namespace corvane::exec
