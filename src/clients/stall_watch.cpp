/*
 * Runs one watch thread that sleeps until limit_ past the last progress and, if that point is
 * reached, marks the watch stalled and calls on_stall_ once, outside the lock. The destructor sets
 * done_, wakes the thread and joins it.
 */
#include "clients/stall_watch.hpp"

#include <utility>

namespace corvane::etcd {

StallWatch::StallWatch(std::chrono::milliseconds limit, std::function<void()> on_stall)
    : limit_(limit), on_stall_(std::move(on_stall)), last_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { Watch(); });
}

StallWatch::~StallWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::Progress() {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = std::chrono::steady_clock::now();
}

bool StallWatch::stalled() {
  std::lock_guard<std::mutex> lock(mu_);
  return stalled_;
}

void StallWatch::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    const auto deadline = last_ + limit_;
    if (std::chrono::steady_clock::now() >= deadline) {
      stalled_ = true;
      lock.unlock();
      on_stall_();
      return;
    }
    // Progress does not notify: a wake at the deadline loops and recomputes it from the newer
    // last_.
    cv_.wait_until(lock, deadline, [&] { return done_; });
  }
}

}  // namespace corvane::etcd
