// The process start-up sequence.
#pragma once

#include "cli/dispatch.hpp"

namespace corvane::cli {

// Runs the whole process for argv: host names looked up in /etc/hosts and DNS only
// (net/name_lookup.hpp), colour switch, deprecation warning, usage when no word, the root check, the
// log file, then the command. Returns the exit status (or ends the process itself).
int Main(const Words& argv, const Commands& commands);

}  // namespace corvane::cli
