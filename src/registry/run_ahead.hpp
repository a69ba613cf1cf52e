// A stage that works through a list of items on a thread of its own, a bounded number of items ahead of
// the caller who takes its results in order: images are pulled while earlier ones are still pushed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "console/held_output.hpp"
#include "util/error.hpp"

namespace corvane::registry {

class RunAhead {
 public:
  // The work of item i. It runs on the stage's thread with its console and log output held back.
  using Work = std::function<Status(std::size_t index)>;

  // Starts working on items 0..count-1 in order, at most `ahead` items (at least one) beyond the last
  // item taken. After an item fails, no later item is started. When no thread can be started, each
  // item is worked on by Take instead.
  RunAhead(std::size_t count, std::size_t ahead, Work work);
  // Starts no further item and waits for the one in progress; its output and that of items not taken
  // is dropped.
  ~RunAhead();
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;

  // Waits for the next item in order (0, 1, 2, ...), releases its held output (Out, ErrOut, log) on
  // the calling thread, and returns its status. Taking more than count items, or an item after a failed
  // one, fails.
  Status Take();

 private:
  struct Done {
    Status status;
    olog::HeldOutput output;
  };
  void Loop();
  Done RunOne(std::size_t index);

  const std::size_t count_;
  const std::size_t ahead_;
  Work work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Done>> done_;  // per item, set when its work has ended
  std::size_t taken_ = 0;                  // items handed to the caller so far
  bool stop_ = false;                      // set by the destructor
  bool ended_ = false;                     // the stage's thread has left its loop
  std::thread thread_;
};

}  // namespace corvane::registry
