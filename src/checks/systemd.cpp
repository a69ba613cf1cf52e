/*
 * Reads one systemd unit's state by running systemctl show for four properties and copying each
 * KEY=value line into the matching SystemdService field.
 */
#include "checks/systemd.hpp"

#include <fmt/format.h>

#include "console/output.hpp"
#include "exec/runner.hpp"
#include "util/strings.hpp"

namespace corvane::checks {

std::optional<SystemdService> NewService(std::string_view name) {
  exec::CmdResult r =
      exec::Run(exec::kDefaultTimeout,
                fmt::format("systemctl show --no-pager {} -p ActiveState,UnitFileState,LoadState,SubState", name));
  // The four requested properties must come back as exactly four lines. Any other count is treated
  // as a failure, and no partial state is returned.
  if (!r.ok() || r.out.size() != 4) {
    olog::Out(fmt::format("service error {}, {}, {}", name, r.out.size(), r.error ? r.error->text() : "<nil>"));
    return std::nullopt;
  }
  SystemdService svc;
  svc.Name = std::string(name);
  for (const std::string& line : r.out) {
    std::vector<std::string> kv = utils::Split(line, "=");
    if (kv.size() != 2) continue;
    if (kv[0] == "SubState") {
      svc.Status = kv[1];
    } else if (kv[0] == "LoadState") {
      svc.Loaded = kv[1];
    } else if (kv[0] == "ActiveState") {
      svc.Active = kv[1];
    } else if (kv[0] == "UnitFileState") {
      svc.Enabled = kv[1];
    }
  }
  return svc;
}

}  // namespace corvane::checks
