// The debug switch and the debug trace.
#pragma once

#include <source_location>
#include <string>
#include <vector>

namespace corvane::utils {

// True exactly when the environment variable DEBUG is "1" (read at each call).
bool Debug();
// Logs the list in its bracketed form; also prints it as one line when Debug() is true.
void Print(const std::vector<std::string>& items, std::source_location loc = std::source_location::current());

}  // namespace corvane::utils
