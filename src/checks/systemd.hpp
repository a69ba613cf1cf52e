// The state of systemd units, read through systemctl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::checks {

// One unit's state, every field the text systemd reports.
struct SystemdService {
  std::string Name;     // unit name, e.g. "firewalld"
  std::string Status;   // SubState
  std::string Loaded;   // LoadState
  std::string Active;   // ActiveState
  std::string Enabled;  // UnitFileState

  // Exact, case-sensitive comparisons with "enabled", "active" and "running".
  bool IsEnabled() const { return Enabled == "enabled"; }
  bool IsActive() const { return Active == "active"; }
  bool IsRunning() const { return Status == "running"; }
};

// Runs "systemctl show --no-pager <name> -p ActiveState,UnitFileState,LoadState,SubState".
// Returns the unit's state, or nothing when the command fails or does not answer with exactly four lines;
// then "service error <name>, <line count>, <error or <nil>>" (no line end) goes to standard output.
// Lines that do not split at "=" into exactly two pieces, and unknown keys, are ignored.
std::optional<SystemdService> NewService(std::string_view name);

}  // namespace corvane::checks
