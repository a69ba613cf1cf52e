/*
 * Wraps text in ANSI colour sequences behind one process-wide switch, set from TERM or set
 * explicitly, and read with relaxed atomic loads.
 */
#include "console/color.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvane::olog {
namespace {
std::atomic<bool> g_color{false};
}

bool TerminalSupportsColor() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strstr(term, "256") != nullptr;
}

bool ColorEnabled() { return g_color.load(std::memory_order_relaxed); }
void InitColor() { SetColor(TerminalSupportsColor()); }
void SetColor(bool on) { g_color.store(on, std::memory_order_relaxed); }

std::string TerminalColor::Color(std::string_view name) const {
  // With colour off or an unknown name the text comes back unchanged, so callers need not check
  // the switch first.
  if (!ColorEnabled()) return Text;
  std::string_view seq;
  if (name == "Red") {
    seq = kRed;
  } else if (name == "Green") {
    seq = kGreen;
  } else if (name == "Yellow") {
    seq = kYellow;
  } else {
    return Text;
  }
  std::string out;
  out.reserve(seq.size() + Text.size() + kReset.size());
  out.append(seq).append(Text).append(kReset);
  return out;
}

}  // namespace corvane::olog
