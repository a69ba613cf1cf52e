// The clock seam: every wait and every reading of the wall clock goes through here, so tests never sleep.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::utils {

using SleepFn = std::function<void(std::chrono::milliseconds)>;
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Waits for d (the real clock sleeps; a replaced seam records and returns).
void Sleep(std::chrono::milliseconds d);
// The current wall-clock time.
std::chrono::system_clock::time_point Now();

// Replaces the sleep and/or clock for the object's lifetime; an empty function keeps the current one.
class ScopedClock {
 public:
  ScopedClock(SleepFn sleep, NowFn now = {});
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  SleepFn saved_sleep_;
  NowFn saved_now_;
};

}  // namespace corvane::utils
