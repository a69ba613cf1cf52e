// A test's own part of the lab network. 198.18.0.0/24 is cut into eight slices of 32 addresses (a /27
// each); a NetworkSlice holds one for its lifetime (a MachineSlot), so suites that run side by side, in
// one process or several, never share an address. A slice whose holder dies is free again.
#pragma once

#include <chrono>
#include <string>

#include "harness/hosts/machine_slot.hpp"

namespace corvane::testing {

class NetworkSlice {
 public:
  static constexpr int kSlices = 8;
  static constexpr int kSize = 32;
  static constexpr int kPrefixLength = 27;

  // Takes the first free slice, waiting up to `wait` for one to be given back; throws
  // std::runtime_error when none was free by then.
  explicit NetworkSlice(std::chrono::seconds wait = std::chrono::seconds(1800));

  int index() const { return slot_.index(); }
  // The address `offset` places into the slice (1 to 30; 0 and 31 are the slice's network and broadcast).
  std::string address(int offset) const;
  // "198.18.0.<base>/27".
  std::string cidr() const;

 private:
  MachineSlot slot_;
};

}  // namespace corvane::testing
