// The process seam: every child process of the product is created through execCommandCtx.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::exec {

// One child to run: program (looked up through PATH when it has no "/"), its arguments, a deadline.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;
  std::chrono::seconds timeout{180};
};

// Receives the child's output chunk by chunk as it arrives.
using OutputSink = std::function<void(std::string_view chunk)>;

// How a child ended.
struct SpawnOutcome {
  bool started = false;
  std::string start_error;  // why it could not be started
  bool timed_out = false;   // the deadline passed (the child's whole process group was killed)
  int exit_status = -1;     // when it exited
  int term_signal = 0;      // when a signal ended it

  // No error for a clean exit with status 0; otherwise the platform's description:
  // the start failure, "exit status N", or "signal: NAME".
  std::optional<Error> failure() const;
};

// Runs the child to its end, giving its standard output and standard error to the sinks as they
// arrive; standard input is /dev/null. At the deadline the child's whole process group is killed.
using SpawnFn = std::function<SpawnOutcome(const SpawnRequest&, const OutputSink& out, const OutputSink& err)>;

// The real implementation: posix_spawn into a new process group, both pipes drained at once.
SpawnOutcome SpawnProcess(const SpawnRequest& req, const OutputSink& out, const OutputSink& err);

// The replaceable process-creation hook that both runners use.
SpawnFn& execCommandCtx();

// Replaces the hook for the object's lifetime (tests).
class ScopedSpawnHook {
 public:
  explicit ScopedSpawnHook(SpawnFn fn);
  ~ScopedSpawnHook();
  ScopedSpawnHook(const ScopedSpawnHook&) = delete;
  ScopedSpawnHook& operator=(const ScopedSpawnHook&) = delete;

 private:
  SpawnFn saved_;
};

}  // namespace corvane::exec
