// Test hosts on a private network: each host is a network namespace with one address in the lab's own
// slice of 198.18.0.0/24 (NetworkSlice), joined by a bridge that lives in a namespace of its own, so
// nothing reaches the machine's network and two labs, run side by side, never see each other or share an
// address. Everything is removed when the lab goes, processes included.
#pragma once

#include <string>
#include <vector>

#include "harness/fakes/command.hpp"
#include "harness/hosts/network_slice.hpp"

namespace corvane::testing {

class NetworkLab {
 public:
  // Creates `hosts` hosts (at most 20) with the addresses 2, 3, ... of a free slice; each has loopback up.
  explicit NetworkLab(int hosts);
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  int size() const { return static_cast<int>(names_.size()); }
  // The namespace name of host k (0-based) and its address.
  const std::string& ns(int k) const { return names_.at(k); }
  std::string addr(int k) const;
  // Addresses of the slice that no host has, for virtual and second addresses: 0 is the highest.
  std::string spare(int i) const;
  // The lab's network ("198.18.0.32/27").
  std::string cidr() const { return slice_.cidr(); }
  // argv prefixed so that it runs inside host k's namespace.
  std::vector<std::string> InHost(int k, const std::vector<std::string>& argv) const;
  // Moves the calling thread (and the threads it starts later) into host k's namespace.
  // Meant for a forked child of a test; returns false on failure.
  bool Enter(int k) const;

 private:
  NetworkSlice slice_;
  std::string prefix_;
  std::string bridge_ns_;
  std::vector<std::string> names_;
};

}  // namespace corvane::testing
