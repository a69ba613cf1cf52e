# The product's sources, one list per subsystem, and the libraries each needs.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

set(CORVANE_SOURCES
  # console: messages, colours, log
  src/console/output.cpp
  src/console/color.cpp
  src/console/log.cpp
  src/console/message.cpp
  # util: helpers that know nothing of the domain
  src/util/clock.cpp
  src/util/debug.cpp
  src/util/exit.cpp
  src/util/files.cpp
  src/util/prompt.cpp
  src/util/retry.cpp
  src/util/strings.cpp
  src/util/version.cpp
  # exec: local processes
  src/exec/spawn.cpp
  src/exec/runner.cpp
  # net: host addresses
  src/net/interfaces.cpp
  # cli: process entry and dispatch
  src/cli/usage.cpp
  src/cli/dry_run_options.cpp
  src/cli/dispatch.cpp
  src/cli/startup.cpp
  src/cli/commands.cpp
)
set(CORVANE_LIBS PkgConfig::RE2)
