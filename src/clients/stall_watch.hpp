// Ends an operation that stops making progress: a watch thread calls on_stall once when Progress() has not
// been called for `limit`, measured from construction or the last call. A long operation that keeps
// moving is never cut; one that hangs is, after at most `limit` (and one look of the watch, every 100 ms
// and whenever Progress() is called). Time is read from utils::Now, so tests drive it through the clock
// seam.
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

  void Progress();
  // Whether on_stall was called.
  bool stalled();

 private:
  void Watch();

  const std::chrono::milliseconds limit_;
  std::function<void()> on_stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point last_;
  bool done_ = false;
  bool stalled_ = false;
  std::thread thread_;
};

}  // namespace corvane::etcd
