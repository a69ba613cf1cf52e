/*
 * Turns the held slot's index into addresses: slice i starts at 198.18.0.(32·i), so offset 5 of
 * slice 2 is 198.18.0.69.
 */
#include "harness/hosts/network_slice.hpp"

#include <stdexcept>

namespace corvane::testing {

NetworkSlice::NetworkSlice(std::chrono::seconds wait) : slot_("slice", kSlices, wait) {}

std::string NetworkSlice::address(int offset) const {
  if (offset < 1 || offset >= kSize - 1) throw std::out_of_range("network slice: no address at offset " + std::to_string(offset));
  return "198.18.0." + std::to_string(index() * kSize + offset);
}

std::string NetworkSlice::cidr() const {
  return "198.18.0." + std::to_string(index() * kSize) + "/" + std::to_string(kPrefixLength);
}

}  // namespace corvane::testing
