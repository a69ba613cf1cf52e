// Holding back a thread's output: work done ahead of its turn (an image pulled while the one before it
// is still being pushed) keeps its console text and log lines until its turn comes, so they appear in
// the order the work would have run one piece after another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::olog {

// What one thread wrote while its output was held back, in the order it was written.
class HeldOutput {
 public:
  enum class Kind { kOut, kErr, kLog };
  struct Entry {
    Kind kind;
    std::string text;  // console text as given; log entries already formatted (stamped when written)
  };

  void Add(Kind kind, std::string_view text) { entries_.push_back({kind, std::string(text)}); }
  const std::vector<Entry>& entries() const { return entries_; }
  // Writes every entry to where it was meant to go (Out, ErrOut, the log), in order, and forgets them.
  void Release();

 private:
  std::vector<Entry> entries_;
};

// For the object's lifetime, Out, ErrOut and Log on the constructing thread go into `into` instead of
// the console and the log. Other threads are not affected. Scopes nest; the innermost one holds.
class ScopedHoldOutput {
 public:
  explicit ScopedHoldOutput(HeldOutput& into);
  ~ScopedHoldOutput();
  ScopedHoldOutput(const ScopedHoldOutput&) = delete;
  ScopedHoldOutput& operator=(const ScopedHoldOutput&) = delete;

 private:
  HeldOutput* saved_;
};

// Writes one log entry formatted by FormatLogLine (log.hpp) to the log as it is, even while output is
// held back: how held log entries are released.
void WriteLogLine(std::string_view line);

// The current thread's holder, or nullptr when its output goes straight out (used by Out, ErrOut, Log).
HeldOutput* CurrentHold();

}  // namespace corvane::olog
