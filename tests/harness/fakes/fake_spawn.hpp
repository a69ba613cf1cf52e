// A recording stand-in for the process seam: answers each command from a table and remembers what ran.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exec/spawn.hpp"

namespace corvane::testing {

struct FakeAnswer {
  std::string out;
  std::string err;
  int exit_status = 0;
  bool timed_out = false;
  bool not_found = false;
};

class FakeSpawn {
 public:
  FakeSpawn();
  ~FakeSpawn();
  FakeSpawn(const FakeSpawn&) = delete;
  FakeSpawn& operator=(const FakeSpawn&) = delete;

  // Answers commands whose line ("program arg1 arg2 ...") begins with prefix; later rules win.
  void On(std::string prefix, FakeAnswer answer);
  // Answers through a function of the command line.
  void On(std::string prefix, std::function<FakeAnswer(const std::string& line)> fn);
  // Every command line run so far, in order.
  const std::vector<std::string>& commands_ran() const { return commands_ran_; }

 private:
  struct Rule {
    std::string prefix;
    std::function<FakeAnswer(const std::string&)> fn;
  };
  std::vector<Rule> rules_;
  std::vector<std::string> commands_ran_;
  exec::ScopedSpawnHook hook_;
};

}  // namespace corvane::testing
