#include "cli/commands.hpp"

namespace corvane::cli {

Commands ProductCommands() {
  Commands c;
  return c;
}

}  // namespace corvane::cli
