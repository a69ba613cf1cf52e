/*
 * Takes a shared slot by trying, in index order, a non-blocking exclusive flock on each slot file,
 * sleeping 200 ms between rounds until the deadline. The winning descriptor is kept open, so the
 * lock lasts until the destructor closes it.
 */
#include "harness/hosts/machine_slot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace {

constexpr const char* kSlotDir = "/run/corvane-test-slots";

}  // namespace

MachineSlot::MachineSlot(const std::string& kind, int count, std::chrono::seconds wait) {
  std::error_code ec;
  // Errors here are ignored; a missing directory surfaces as the open failure below.
  std::filesystem::create_directories(kSlotDir, ec);
  const auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    for (int i = 0; i < count; ++i) {
      const std::string path = std::string(kSlotDir) + "/" + kind + "-" + std::to_string(i);
      // O_CREAT makes the slot file on first use. O_CLOEXEC keeps started programs from inheriting
      // the descriptor, and with it the lock.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("test slots: cannot open " + path);
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        index_ = i;
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    // Checked only after a full round, so even a zero wait tries every slot once.
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("test slots: all " + std::to_string(count) + " slots of " + kind + " stayed taken");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

MachineSlot::~MachineSlot() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::testing
