// Console message records: a label, an optional type, a reason, optional fix-up commands and a colour.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::olog {

struct Msg {
  std::string Type;    // sub-label inside the brackets, empty for none
  std::string Reason;  // the message text
  std::optional<std::vector<std::string>> Cmds;  // fix-up commands; absent differs from empty
  std::string Color;   // "Red", "Green", "Yellow"; anything else is uncoloured

  // Renders the message: "\n[LABEL TYPE] Reason" coloured, then either "\n", or ". " and the coloured
  // "To Fix Run:\n" followed by each command (yellow when colour is on) and "\n". The label "ERROR"
  // turns this record red first, and it stays red.
  std::string Get(std::string_view label);
  // Writes Get(label) to standard output.
  void Print(std::string_view label);
  // Writes Get(label) to the log as one entry.
  void Log(std::string_view label, std::source_location loc = std::source_location::current());
};

}  // namespace corvane::olog
