#include "console/output.hpp"

#include "console/held_output.hpp"
#include "console/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace corvane::olog {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr std::string_view kSeparator = "  ";
constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kMinStatusRoom = 8;

std::mutex g_output_mu;
std::string* g_out_capture = nullptr;
std::string* g_err_capture = nullptr;

std::atomic<bool> g_progress{false};
// What Out wrote after its last line end (or carriage return): the start of the row the status line
// shares. Kept only while progress is shown.
std::string g_pending;
std::string g_status;        // the status text asked for
std::size_t g_drawn = 0;     // bytes of separator and status on the screen after g_pending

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

void WriteOut(std::string_view text) {
  if (g_out_capture) {
    g_out_capture->append(text);
  } else {
    WriteAll(STDOUT_FILENO, text);
  }
}

std::size_t Columns() {
  winsize ws{};
  if (!g_out_capture && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

// Columns a text takes on the screen: escape sequences take none, a tab goes to the next multiple of 8,
// every other character (UTF-8 sequences counted once) takes one.
std::size_t Width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
    } else if (c == '\t') {
      w = (w / 8 + 1) * 8;
    } else if ((c & 0xC0) != 0x80) {
      ++w;
    }
  }
  return w;
}

// Both with g_output_mu held.
void EraseStatus() {
  if (g_drawn == 0) return;
  WriteOut(std::string(kEraseLine) + g_pending);
  g_drawn = 0;
}

void DrawStatus() {
  if (g_status.empty()) return;
  const std::size_t used = Width(g_pending) + (g_pending.empty() ? 0 : kSeparator.size());
  const std::size_t cols = Columns();
  // One column stays free so the cursor never wraps onto a new row.
  if (used + kMinStatusRoom + 1 > cols) return;
  std::string shown = g_pending.empty() ? "" : std::string(kSeparator);
  std::string_view status = g_status;
  std::size_t room = cols - 1 - used;
  if (Width(status) > room) status = status.substr(0, room);  // status texts are plain ASCII
  shown += status;
  WriteOut(shown);
  g_drawn = shown.size();
}

void TrackPending(std::string_view text) {
  auto end = text.find_last_of("\r\n");
  if (end == std::string_view::npos) {
    g_pending.append(text);
  } else {
    g_pending.assign(text.substr(end + 1));
  }
}

}  // namespace

void Out(std::string_view text) {
  if (HeldOutput* held = CurrentHold()) {
    held->Add(HeldOutput::Kind::kOut, text);
    return;
  }
  std::lock_guard lock(g_output_mu);
  if (!g_progress.load()) {
    WriteOut(text);
    return;
  }
  EraseStatus();
  WriteOut(text);
  TrackPending(text);
  DrawStatus();
}

void ErrOut(std::string_view text) {
  if (HeldOutput* held = CurrentHold()) {
    held->Add(HeldOutput::Kind::kErr, text);
    return;
  }
  std::lock_guard lock(g_output_mu);
  const bool had_status = g_drawn != 0;
  EraseStatus();
  if (g_err_capture) {
    g_err_capture->append(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
  if (had_status) DrawStatus();
}

bool DecideProgress(bool user_command) {
  const bool shown = user_command && ::isatty(STDOUT_FILENO) == 1;
  g_progress.store(shown);
  return shown;
}

bool ProgressShown() { return g_progress.load(); }

void SetStatus(std::string_view text) {
  std::lock_guard lock(g_output_mu);
  if (!g_progress.load()) return;
  EraseStatus();
  g_status.assign(text);
  DrawStatus();
}

void ClearStatus() {
  std::lock_guard lock(g_output_mu);
  EraseStatus();
  g_status.clear();
}

void StopProgress() {
  std::lock_guard lock(g_output_mu);
  EraseStatus();
  g_status.clear();
  g_progress.store(false);
}

ScopedProgressShown::ScopedProgressShown(bool shown) : saved_(g_progress.load()) {
  std::lock_guard lock(g_output_mu);
  g_pending.clear();
  g_status.clear();
  g_drawn = 0;
  g_progress.store(shown);
}

ScopedProgressShown::~ScopedProgressShown() {
  std::lock_guard lock(g_output_mu);
  g_pending.clear();
  g_status.clear();
  g_drawn = 0;
  g_progress.store(saved_);
}

ScopedConsoleCapture::ScopedConsoleCapture() {
  std::lock_guard lock(g_output_mu);
  g_out_capture = &out_;
  g_err_capture = &err_;
}

ScopedConsoleCapture::~ScopedConsoleCapture() {
  std::lock_guard lock(g_output_mu);
  g_out_capture = nullptr;
  g_err_capture = nullptr;
}

}  // namespace corvane::olog
