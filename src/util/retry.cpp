/*
 * Runs op until it succeeds or has been called attempts times, sleeping between tries; with
 * attempts 0 or 1, op runs exactly once.
 */
#include "util/retry.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "util/clock.hpp"

namespace corvane::utils {

Status RetryOnError(int attempts, std::chrono::milliseconds wait, const std::function<Status()>& op) {
  for (int i = 1;; ++i) {
    Status st = op();
    if (st) return st;
    if (i >= attempts) {
      return Fail(fmt::format("[ERROR] Failed after {} attempts, last error: {}", attempts, st.error().text()));
    }
    Sleep(wait);
    olog::Log("[WARNING] Retrying after error:  " + st.error().text());
  }
}

}  // namespace corvane::utils
