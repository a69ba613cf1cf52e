/*
 * Formats log entries with local time and the caller's file and line, hides known secrets in them,
 * and sends each line to a replaceable sink under one mutex. Log diverts entries to the thread's
 * HeldOutput when a hold is active. Otherwise Log and HeldOutput::Release both write through
 * WriteLogLine. The sink starts as standard error and can be swapped.
 */
#include "console/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "console/held_output.hpp"
#include "console/known_secrets.hpp"
#include "console/output.hpp"

namespace corvane::olog {
namespace {

void WriteFd(int fd, std::string_view text) {
  // Loops because write may take only part of the text; an interrupted call is retried, and any
  // other error drops the rest.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex g_log_mu;
LogSink& Sink() {
  static LogSink sink = [](std::string_view line) { WriteFd(STDERR_FILENO, line); };
  return sink;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatLogLine(std::string_view msg, const std::source_location& loc) {
  // The wall-clock time the line is written at; the clock seam is for waits and deadlines.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                 BaseName(loc.file_name()), loc.line(), msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view msg, std::source_location loc) {
  // Secrets are hidden before formatting, so held entries need no further hiding when they are
  // released.
  std::string line = FormatLogLine(HideKnownSecrets(std::string(msg)), loc);
  if (HeldOutput* held = CurrentHold()) {
    held->Add(HeldOutput::Kind::kLog, line);
    return;
  }
  WriteLogLine(line);
}

void WriteLogLine(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  Sink()(line);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(g_log_mu);
  // Swapped under g_log_mu, so no line is written through a sink while it is being replaced.
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

void SetLogFd(int fd) {
  SetLogSink([fd](std::string_view line) { WriteFd(fd, line); });
}

void LogNPrint(std::string_view text, std::source_location loc) {
  Log(text, loc);
  Out(text);
}

struct ScopedLogCapture::State {
  std::mutex mu;
  std::string text;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  // The sink shares State with this object, so text() reads the collected lines under the same
  // mutex the sink appends under.
  saved_ = SetLogSink([state = state_](std::string_view line) {
    std::lock_guard lock(state->mu);
    state->text.append(line);
  });
}

ScopedLogCapture::~ScopedLogCapture() { SetLogSink(std::move(saved_)); }

std::string ScopedLogCapture::text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

}  // namespace corvane::olog
