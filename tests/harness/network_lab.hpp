// Test hosts on a private network: each host is a network namespace with one address on 198.18.0.0/24,
// joined by a bridge that lives in a namespace of its own, so nothing reaches the machine's network and
// two labs never see each other. Everything is removed when the lab goes, processes included.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

class NetworkLab {
 public:
  // Creates `hosts` hosts with addresses 198.18.0.2, 198.18.0.3, ...; each has loopback up.
  explicit NetworkLab(int hosts);
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  int size() const { return static_cast<int>(names_.size()); }
  // The namespace name of host k (0-based) and its address.
  const std::string& ns(int k) const { return names_.at(k); }
  std::string addr(int k) const;
  // argv prefixed so that it runs inside host k's namespace.
  std::vector<std::string> InHost(int k, const std::vector<std::string>& argv) const;
  // Moves the calling thread (and the threads it starts later) into host k's namespace.
  // Meant for a forked child of a test; returns false on failure.
  bool Enter(int k) const;

 private:
  std::string prefix_;
  std::string bridge_ns_;
  std::vector<std::string> names_;
};

// Runs a command to completion, returning its exit status (stdout and stderr go to the test's stderr).
int RunQuiet(const std::vector<std::string>& argv);

}  // namespace corvane::testing
