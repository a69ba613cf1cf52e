// Bounded retry of an operation.
#pragma once

#include <chrono>
#include <functional>

#include "util/error.hpp"

namespace corvane::utils {

// Calls op up to `attempts` times (at least once), sleeping `wait` and logging
// "[WARNING] Retrying after error:  <text>" between attempts. Returns at the first success, or the error
// "[ERROR] Failed after <attempts> attempts, last error: <text>".
Status RetryOnError(int attempts, std::chrono::milliseconds wait, const std::function<Status()>& op);

}  // namespace corvane::utils
