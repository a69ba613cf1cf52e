// Runs the real corvane binary inside a private mount namespace, so that its fixed paths (/etc, /usr,
// /var, /tmp) land in a scratch directory of the test and the host is never touched.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness/fakes/command.hpp"

namespace corvane::testing {

struct RunOptions {
  std::map<std::string, std::string> env;  // added to a minimal environment (PATH, HOME)
  std::string stdin_text;
  bool as_nobody = false;  // drop to uid/gid 65534 after the mounts
  int timeout_seconds = 120;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Where a fixed path of the node lives on the host while the sandbox exists (its upper layer).
  std::string HostPath(std::string_view node_path) const;
  // Reads / writes a file at a node path (through the upper layer). Missing files read as "".
  std::string ReadFile(std::string_view node_path) const;
  void WriteFile(std::string_view node_path, std::string_view content, unsigned mode = 0644) const;
  bool Exists(std::string_view node_path) const;

  // Puts a stand-in host program first on PATH. It appends its name and arguments, one line per call,
  // to the calls log (Calls()), then runs `body` as /bin/sh with the arguments.
  void AddStandIn(std::string_view name, std::string_view body) const;
  // Every stand-in call so far, in order, as "name arg1 arg2 ...".
  std::vector<std::string> Calls() const;
  // The state directory stand-ins read their answers from ($STATE inside stand-ins).
  std::string StateDir() const { return root_ + "/state"; }

  // Runs the binary with the given arguments (the program name is prepended).
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;
  // Runs an arbitrary command inside the sandbox's namespace.
  RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace corvane::testing
