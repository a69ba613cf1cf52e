#include "harness/hosts/network_slice.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace {

constexpr const char* kLockDir = "/run/corvane-test-net";

}  // namespace

NetworkSlice::NetworkSlice(std::chrono::seconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(kLockDir, ec);
  const auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    for (int i = 0; i < kSlices; ++i) {
      const std::string path = std::string(kLockDir) + "/slice-" + std::to_string(i);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("network slice: cannot open " + path);
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        index_ = i;
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("network slice: all " + std::to_string(kSlices) + " slices of 198.18.0.0/24 stayed taken");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

NetworkSlice::~NetworkSlice() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NetworkSlice::address(int offset) const {
  if (offset < 1 || offset >= kSize - 1) throw std::out_of_range("network slice: no address at offset " + std::to_string(offset));
  return "198.18.0." + std::to_string(index_ * kSize + offset);
}

std::string NetworkSlice::cidr() const {
  return "198.18.0." + std::to_string(index_ * kSize) + "/" + std::to_string(kPrefixLength);
}

}  // namespace corvane::testing
