// Runs a check in a forked child with a mount namespace of its own.
#pragma once

#include <functional>
#include <string>

namespace corvane::testing {

// Runs body in a child process with its own mount namespace, where tmpfs hides `hide` (so fixed node
// paths can be laid out without touching the host); the checkout and the build directory stay visible
// when they lie beneath it. Returns true when the body returned true.
bool InPrivateMounts(const std::string& hide, const std::function<bool()>& body);

}  // namespace corvane::testing
