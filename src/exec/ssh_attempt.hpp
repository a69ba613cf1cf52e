// One attempt with a deadline: the work runs on a thread of its own and hands its result to its own waiter
// through a one-shot state, so an attempt the waiter gave up on can neither overwrite a later attempt's
// result nor block anyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "exec/ssh_client.hpp"
#include "util/error.hpp"

namespace corvane::exec::ssh {

namespace detail {
template <typename T>
struct AttemptState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> result;
  CancelFlag cancel{false};
};
}  // namespace detail

// Runs fn(cancel) on a new thread and waits at most `limit` for its value.
// Returns the value; or an empty optional when the limit passed first: the attempt's cancel flag is then
// set and the attempt is left to finish on its own thread, where whatever it returns is destroyed
// unseen. The thread owns the state and fn (with everything fn captured by value), so it never touches
// the caller's objects. Fails only when no thread can be started ("start attempt: ...").
template <typename T, typename Fn>
Result<std::optional<T>> RunAttempt(std::chrono::milliseconds limit, Fn fn) {
  auto state = std::make_shared<detail::AttemptState<T>>();
  try {
    std::thread([state, fn = std::move(fn)]() mutable {
      T value = fn(state->cancel);
      std::unique_lock lock(state->mu);
      if (state->cancel.load()) return;  // abandoned: value goes with this thread
      state->result.emplace(std::move(value));
      state->done.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("start attempt: ") + e.what());
  }
  std::unique_lock lock(state->mu);
  if (!state->done.wait_for(lock, limit, [&] { return state->result.has_value(); })) {
    state->cancel.store(true);
    return std::optional<T>();
  }
  return std::optional<T>(std::move(state->result));
}

}  // namespace corvane::exec::ssh
