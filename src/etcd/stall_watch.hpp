// Ends an operation whose peer stops sending: a watch thread calls on_stall once when the operation has
// waited for its peer for `limit` without interruption. Only waiting counts: from construction or
// Resume() until Pause(); the time the operation spends on what it received (between Pause() and
// Resume()) does not. A long operation whose peer keeps sending is never cut; one whose peer hangs is,
// after `limit` and at most one look of the watch (every 100 ms, and at each Pause() and Resume()). Time
// is read from utils::Now, so tests drive it through the clock seam.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::etcd {

class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds limit, std::function<void()> on_stall);
  ~StallWatch();  // stops the watch (on_stall is not called afterwards)
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The operation received something and works on it: no stall is counted until Resume().
  void Pause();
  // The operation waits for its peer again: the limit counts from now.
  void Resume();
  // Whether on_stall was called.
  bool stalled();

 private:
  void Watch();

  const std::chrono::milliseconds limit_;
  std::function<void()> on_stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point since_;  // when the current wait began
  bool paused_ = false;
  bool done_ = false;
  bool stalled_ = false;
  std::thread thread_;
};

}  // namespace corvane::etcd
