// The usage text.
#pragma once

#include <string>

namespace corvane::cli {

// The full usage text: header, then one line per command (tab, synopsis padded to 72, description).
const std::string& UsageText();

// Writes the usage text and a line end to standard output and exits with status 1.
[[noreturn]] void usageExit();

}  // namespace corvane::cli
