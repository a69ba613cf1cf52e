// The check that the tool's own package is installed on another node.
#include <fmt/format.h>

#include "checks/check.hpp"

namespace corvane::checks {

Status SystemCheck::RemoteCorvaneVersion(const release::RemoteExec& remote, const std::string& node) {
  constexpr std::string_view kPackage = "corvane";
  const std::string command = fmt::format("yum list installed {}", kPackage);
  release::RemoteOutput r = remote(node, command);
  if (!r.error) return Ok();
  record("corvaneVersion",
         fmt::format("failed to run remote cmd: '{}' {} {} {}", command, r.out, r.err, r.error->text()));
  TRY_ASSIGN(std::string version, release::getRPMVersion(kPackage));
  record("corvaneVersion", "Invalid system configurations",
         std::vector<std::string>{fmt::format("yum install {}-{}.el7", kPackage, version)});
  return Ok();
}

}  // namespace corvane::checks
