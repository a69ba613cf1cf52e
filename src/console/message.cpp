/*
 * Renders a Msg as a bracketed, coloured header with optional fix-up commands, and sends the
 * result to standard output or to the log.
 */
#include "console/message.hpp"

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::olog {

std::string Msg::Get(std::string_view label) {
  if (label == "ERROR") Color = "Red";
  std::string header = "\n[";
  header.append(label);
  if (!Type.empty()) header.append(" ").append(Type);
  header.append("] ").append(Reason);

  std::string out = TerminalColor{header}.Color(Color);
  // Cmds that is present but empty still gets the ". To Fix Run:" line, with no command after it.
  if (!Cmds) {
    out.push_back('\n');
    return out;
  }
  out.append(". ").append(TerminalColor{"To Fix Run:\n"}.Color(Color));
  for (const std::string& cmd : *Cmds) {
    out.append(ColorEnabled() ? TerminalColor{cmd}.Yellow() : cmd).push_back('\n');
  }
  return out;
}

void Msg::Print(std::string_view label) { Out(Get(label)); }

void Msg::Log(std::string_view label, std::source_location loc) { olog::Log(Get(label), loc); }

}  // namespace corvane::olog
