// Terminal colours, switched on once at start-up from TERM.
#pragma once

#include <string>
#include <string_view>

namespace corvane::olog {

// True when TERM contains "256" anywhere; false when it is unset or does not.
bool TerminalSupportsColor();

// The process-wide colour switch. Decided once, before dispatch, by InitColor(); read everywhere else.
bool ColorEnabled();
// Sets the switch from TerminalSupportsColor(). Called once from the process entry.
void InitColor();
// Sets the switch explicitly (start-up and tests only; nothing changes it while a command runs).
void SetColor(bool on);

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kReset = "\x1b[0m";

struct TerminalColor {
  std::string Text;

  // Text wrapped in the sequence of "Red", "Green" or "Yellow" (exact names) and the reset sequence;
  // Text unchanged when colour is off or the name is anything else.
  std::string Color(std::string_view name) const;
  std::string Red() const { return Color("Red"); }
  std::string Green() const { return Color("Green"); }
  std::string Yellow() const { return Color("Yellow"); }
};

}  // namespace corvane::olog
