// Looks for secret values where a local user could read them: files readable beyond their owner, and the
// command lines of running processes (what ps shows to everyone).
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct Canary {
  std::string name;   // what the value stands for ("bootstrap token")
  std::string value;  // the value itself
};

struct SecretFinding {
  std::string where;   // a file's path, or "pid N: <command line>"
  std::string canary;  // the canary's name
  unsigned mode = 0;   // a file's permission bits
};

// The files under each root (recursively; symbolic links not followed, files over 64 MiB skipped) that
// hold a canary, with their modes. A path containing one of `skip` is not read.
std::vector<SecretFinding> FilesHoldingCanaries(const std::vector<std::string>& roots,
                                                const std::vector<Canary>& canaries,
                                                const std::vector<std::string>& skip = {});

// The canaries found in a text, by name.
std::vector<std::string> CanariesIn(const std::string& text, const std::vector<Canary>& canaries);

// Watches the command lines of every process named `comm` while it lives (a scan every 20 ms) and keeps
// those that hold a canary.
class CommandLineWatch {
 public:
  CommandLineWatch(std::string comm, std::vector<Canary> canaries);
  ~CommandLineWatch();
  CommandLineWatch(const CommandLineWatch&) = delete;
  CommandLineWatch& operator=(const CommandLineWatch&) = delete;

  // What was found so far, each command line once; and how many distinct processes were seen.
  std::vector<SecretFinding> Findings() const;
  size_t ProcessesSeen() const;

 private:
  void Scan();
  std::string comm_;
  std::vector<Canary> canaries_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::set<std::string> seen_lines_;
  std::set<int> seen_pids_;
  std::vector<SecretFinding> findings_;
  std::thread thread_;
};

}  // namespace corvane::testing
