/*
 * Keeps the sleep and clock functions in two function-local hooks that Sleep and Now call.
 * ScopedClock swaps them and restores the saved ones in its destructor, so nested scopes unwind in
 * reverse order.
 */
#include "util/clock.hpp"

#include <thread>

namespace corvane::utils {
namespace {

SleepFn& SleepHook() {
  static SleepFn hook = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return hook;
}

NowFn& NowHook() {
  static NowFn hook = [] { return std::chrono::system_clock::now(); };
  return hook;
}

}  // namespace

void Sleep(std::chrono::milliseconds d) { SleepHook()(d); }
std::chrono::system_clock::time_point Now() { return NowHook()(); }

ScopedClock::ScopedClock(SleepFn sleep, NowFn now) : saved_sleep_(SleepHook()), saved_now_(NowHook()) {
  if (sleep) SleepHook() = std::move(sleep);
  if (now) NowHook() = std::move(now);
}

ScopedClock::~ScopedClock() {
  SleepHook() = std::move(saved_sleep_);
  NowHook() = std::move(saved_now_);
}

}  // namespace corvane::utils
