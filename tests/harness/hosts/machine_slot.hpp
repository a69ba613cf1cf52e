// One of a fixed number of slots that every test process on the machine shares: an exclusive lock on
// /run/corvane-test-slots/<kind>-<n>, held for the object's lifetime and dropped by the kernel when its
// holder dies. Network slices and lab start-ups are counted this way.
#pragma once

#include <chrono>
#include <string>

namespace corvane::testing {

class MachineSlot {
 public:
  // Takes the first free one of `count` slots of `kind`, waiting up to `wait` for one to be given back;
  // throws std::runtime_error when none was free by then.
  MachineSlot(const std::string& kind, int count, std::chrono::seconds wait);
  ~MachineSlot();
  MachineSlot(const MachineSlot&) = delete;
  MachineSlot& operator=(const MachineSlot&) = delete;

  int index() const { return index_; }

 private:
  int index_ = -1;
  int fd_ = -1;
};

}  // namespace corvane::testing
