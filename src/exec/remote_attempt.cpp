#include "exec/remote_attempt.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::exec {
namespace {

std::string markerOf(std::string_view token) { return fmt::format("/tmp/.corvane-attempt-{}", token); }

}  // namespace

std::string NewAttemptToken() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No random source at all: a token from the clock and the address of a local still tells attempts
    // apart on one node, which is all it is for.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{:016x}", static_cast<unsigned long long>(now) ^ reinterpret_cast<std::uintptr_t>(&bytes));
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string GuardedCommandLine(std::string_view command, std::string_view token) {
  const std::string m = markerOf(token);
  // "$$" is the login shell, whose process ID is the session's. The command follows on a line of its
  // own, so whatever list it is stays whole.
  return fmt::format("mkdir -m 700 {0} 2>/dev/null || exit 125; trap 'rm -rf {0}' EXIT; echo $$ > {0}/session\n{1}",
                     m, command);
}

std::string StopCommandLine(std::string_view token) {
  const std::string m = markerOf(token);
  return fmt::format(
      "m={}\n"
      // Taken first: the command never started, and its late start now finds the marker and does nothing.
      "mkdir -m 700 \"$m\" 2>/dev/null && exit 0\n"
      "i=0\n"
      "while [ -d \"$m\" ] && [ ! -s \"$m/session\" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n"
      "[ -d \"$m\" ] || exit 0\n"
      "s=$(cat \"$m/session\" 2>/dev/null)\n"
      "[ -n \"$s\" ] || {{ [ -d \"$m\" ] && exit 1; exit 0; }}\n"
      "pkill -TERM -s \"$s\"\n"
      "i=0\n"
      "while pgrep -s \"$s\" >/dev/null; do\n"
      "  [ $i -eq 100 ] && pkill -KILL -s \"$s\"\n"
      "  [ $i -ge 150 ] && exit 1\n"
      "  sleep 0.1; i=$((i + 1))\n"
      "done\n"
      "rm -rf \"$m\"\n",
      m);
}

}  // namespace corvane::exec
