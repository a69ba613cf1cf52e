// The steps the command words of this build run.
#pragma once

#include "cli/dispatch.hpp"

namespace corvane::cli {

// Every command word connected to its subsystem.
Commands ProductCommands();

}  // namespace corvane::cli
