// The console's status line, drawn by console/output.cpp below what Out writes. Apart from the console
// seam (console/output.hpp) because only the process entry, the exit path and the progress of long waits
// (util/progress.hpp) use it.
#pragma once

#include <string_view>

namespace corvane::olog {

// Progress on long waits: a status line kept below everything else Out writes, redrawn in place with a
// carriage return. It exists only on an interactive terminal in a command the user typed; elsewhere (a
// pipe, a file, a run by another node, a hidden command word) it is never written, so that output is
// byte for byte what it would be without it. It never reaches the log.

// Decides, once at start-up, whether the status line is shown: user_command and standard output is a
// terminal. Returns the decision.
bool DecideProgress(bool user_command);
// The decision in force (false until DecideProgress says otherwise).
bool ProgressShown();
// Shows text as the status line, replacing the one shown; nothing happens unless ProgressShown(). The
// line stays on the row of the last unfinished output line (after it), and is cut to the terminal's
// width; it is not drawn when that leaves no room.
void SetStatus(std::string_view text);
// Removes the status line, leaving the screen as Out left it. Harmless when none is shown.
void ClearStatus();

// Removes the status line and shows no more progress in this process (the process is ending).
void StopProgress();

// Forces the progress decision for the object's lifetime (tests).
class ScopedProgressShown {
 public:
  explicit ScopedProgressShown(bool shown);
  ~ScopedProgressShown();
  ScopedProgressShown(const ScopedProgressShown&) = delete;
  ScopedProgressShown& operator=(const ScopedProgressShown&) = delete;

 private:
  bool saved_;
};

}  // namespace corvane::olog
