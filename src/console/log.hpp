// The process-wide log. Until the process entry opens "/var/log/corvane", entries go to standard error.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace corvane::olog {

// One log entry: the prefix "YYYY/MM/DD HH:MM:SS file.cpp:LINE: " (local time, base name of the
// source file) then msg with the process's known secrets hidden (known_secrets.hpp), and a line end when
// msg does not end with one.
void Log(std::string_view msg, std::source_location loc = std::source_location::current());

// Formats the prefix and message of one entry at the given local time (exposed for tests).
std::string FormatLogLine(std::string_view msg, const std::source_location& loc);

// Where complete log lines go. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);
// Sends log lines to an open file descriptor (the process entry uses the log file's).
void SetLogFd(int fd);

// Writes the text to the log (one entry) and then to standard output (nothing added).
void LogNPrint(std::string_view text, std::source_location loc = std::source_location::current());

// Collects log lines for the object's lifetime (tests).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::string text() const;

 private:
  LogSink saved_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::olog
