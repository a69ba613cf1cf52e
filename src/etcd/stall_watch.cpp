#include "etcd/stall_watch.hpp"

#include <utility>

#include "util/clock.hpp"

namespace corvane::etcd {
namespace {

// How often the watch looks at the time when nothing else wakes it.
constexpr std::chrono::milliseconds kLook{100};

}  // namespace

StallWatch::StallWatch(std::chrono::milliseconds limit, std::function<void()> on_stall)
    : limit_(limit), on_stall_(std::move(on_stall)), since_(utils::Now()) {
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

void StallWatch::Pause() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  cv_.notify_all();
}

void StallWatch::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    since_ = utils::Now();
  }
  cv_.notify_all();
}

bool StallWatch::stalled() {
  std::lock_guard<std::mutex> lock(mu_);
  return stalled_;
}

void StallWatch::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    // The time is read and judged in one hold of the lock, so no Pause() or Resume() slips in between.
    const auto now = utils::Now();
    if (!paused_ && now - since_ >= limit_) {
      stalled_ = true;
      lock.unlock();
      on_stall_();
      return;
    }
    cv_.wait_for(lock, kLook);
  }
}

}  // namespace corvane::etcd
