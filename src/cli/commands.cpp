#include "cli/commands.hpp"

namespace corvane::cli {

// Each subsystem connects its command words here, one assignment per word.
Commands ProductCommands() {
  Commands c;
  return c;
}

}  // namespace corvane::cli
