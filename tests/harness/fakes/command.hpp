// The harness's one way to run a command to its end and to wait for a condition. Every layer of the
// harness (fakes, test hosts, the lab) and the tests themselves run their helper programs through these.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] searched on PATH) to its end or its deadline and collects what it printed. The
// status is -2 when the deadline ended it, -1 when it did not start or a signal ended it.
RunResult RunToCompletion(const std::vector<std::string>& argv, int timeout_seconds = 60);

// Runs argv to its end (60 s at most) and returns its exit status as RunToCompletion does; what it
// printed is dropped.
int RunQuiet(const std::vector<std::string>& argv);

// Runs argv to its end (timeout_seconds at most) and returns what it printed on standard output; throws
// std::runtime_error naming `who`, the command and all it printed when it fails.
std::string MustRun(const std::vector<std::string>& argv, const std::string& who = "test harness",
                    int timeout_seconds = 60);

// Checks `condition` every `poll` until it holds or `deadline` has passed; returns its last answer.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace corvane::testing
