#include "console/output.hpp"

#include "console/held_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane::olog {
namespace {

std::mutex g_mu;
std::string* g_out_capture = nullptr;
std::string* g_err_capture = nullptr;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) {
  if (HeldOutput* held = CurrentHold()) {
    held->Add(HeldOutput::Kind::kOut, text);
    return;
  }
  std::lock_guard lock(g_mu);
  if (g_out_capture) {
    g_out_capture->append(text);
    return;
  }
  WriteAll(STDOUT_FILENO, text);
}

void ErrOut(std::string_view text) {
  if (HeldOutput* held = CurrentHold()) {
    held->Add(HeldOutput::Kind::kErr, text);
    return;
  }
  std::lock_guard lock(g_mu);
  if (g_err_capture) {
    g_err_capture->append(text);
    return;
  }
  WriteAll(STDERR_FILENO, text);
}

ScopedConsoleCapture::ScopedConsoleCapture() {
  std::lock_guard lock(g_mu);
  g_out_capture = &out_;
  g_err_capture = &err_;
}

ScopedConsoleCapture::~ScopedConsoleCapture() {
  std::lock_guard lock(g_mu);
  g_out_capture = nullptr;
  g_err_capture = nullptr;
}

}  // namespace corvane::olog
