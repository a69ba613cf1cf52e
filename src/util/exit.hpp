// The one error exit of the program.
#pragma once

#include "util/error.hpp"

namespace corvane::utils {

// Writes "\n[ERROR] <text>\n" to standard output (no colour, nothing to the log) and ends the process
// with status 1.
[[noreturn]] void ErrExit(const Error& err);

// Ends the process with the given status after flushing standard streams.
[[noreturn]] void Exit(int status);

}  // namespace corvane::utils
