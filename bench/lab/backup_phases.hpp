// Where one `corvane backup` spends its wall time, seen from outside: a thread samples /proc every
// 25 ms (lab nodes share this machine's process table) and names what the backup is doing from the
// processes it runs, the other masters' backup.sh, the trial restore's container processes and the
// files corvane holds open. Nothing is added to the product; a phase shorter than a sample can be missed.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::bench {

// One phase and the seconds it took, in the order the backup went through them. Time in which nothing
// could be named is counted as "in corvane before <next phase>" (or "in corvane at the end").
using Phases = std::vector<std::pair<std::string, double>>;

class BackupPhaseSampler {
 public:
  BackupPhaseSampler();  // starts sampling
  ~BackupPhaseSampler();
  BackupPhaseSampler(const BackupPhaseSampler&) = delete;
  BackupPhaseSampler& operator=(const BackupPhaseSampler&) = delete;

  // Stops sampling and returns the phases seen since the backup's corvane process was first found.
  Phases Stop();

 private:
  void Run();

  std::atomic<bool> done_{false};
  std::vector<std::pair<double, std::string>> samples_;  // seconds since start, what was seen
  std::thread thread_;
};

// The phases of several runs, joined by name (in the order first seen): the median seconds of each over
// the runs (a run without the phase counts 0).
Phases MedianPhases(const std::vector<Phases>& runs);

}  // namespace corvane::bench
