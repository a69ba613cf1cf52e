/*
 * Runs item work on a helper thread, ahead of a caller who takes results in order. Loop and Take
 * share done_, taken_, stop_ and ended_ under one mutex and signal each other through one
 * condition variable.
 */
#include "registry/run_ahead.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace corvane::registry {

RunAhead::RunAhead(std::size_t count, std::size_t ahead, Work work)
    : count_(count), ahead_(std::max<std::size_t>(ahead, 1)), work_(std::move(work)), done_(count) {
  // With no items no thread starts, and Take fails at once.
  if (count_ == 0) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread: Take works on each item itself, one after another.
  }
}

RunAhead::~RunAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining waits for the item in progress, whose output is never released.
  if (thread_.joinable()) thread_.join();
}

RunAhead::Done RunAhead::RunOne(std::size_t index) {
  Done d;
  // Output of the work is captured here and released later by Take on the caller's thread.
  olog::ScopedHoldOutput hold(d.output);
  d.status = work_(index);
  return d;
}

void RunAhead::Loop() {
  for (std::size_t i = 0; i < count_; ++i) {
    {
      std::unique_lock lock(mu_);
      // With ahead 2 and nothing taken, items 0 and 1 may run; item 2 waits for the first Take.
      cv_.wait(lock, [&] { return stop_ || i < taken_ + ahead_; });
      if (stop_) break;
    }
    Done d = RunOne(i);
    const bool failed = !d.status;
    {
      std::lock_guard lock(mu_);
      done_[i] = std::move(d);
    }
    cv_.notify_all();
    // Stopping leaves later slots empty, which Take reports as not worked on.
    if (failed) break;
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

Status RunAhead::Take() {
  std::optional<Done> d;
  {
    std::unique_lock lock(mu_);
    if (taken_ >= count_) return Fail("no item left to take");
    const std::size_t i = taken_++;
    cv_.notify_all();  // the stage may start the next item
    if (thread_.joinable()) {
      // ended_ wakes a caller whose item the loop will never reach.
      cv_.wait(lock, [&] { return done_[i].has_value() || ended_; });
      if (!done_[i]) return Fail("item " + std::to_string(i) + " was not worked on: an item before it failed");
      d = std::move(done_[i]);
      done_[i].reset();
    } else {
      lock.unlock();
      d = RunOne(i);
    }
  }
  d->output.Release();
  return std::move(d->status);
}

}  // namespace corvane::registry
