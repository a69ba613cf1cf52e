// The process start-up sequence.
#pragma once

#include "cli/dispatch.hpp"

namespace corvane::cli {

// Runs the whole process for argv: colour switch, deprecation warning, usage when no word, the root
// check, the log file, then the command. Returns the exit status (or ends the process itself).
int Main(const Words& argv, const Commands& commands);

}  // namespace corvane::cli
