// The check that the tool's own package is installed on another node.
#include <fmt/format.h>

#include "checks/check.hpp"
#include "exec/ssh.hpp"
#include "release/rpm.hpp"

namespace corvane::checks {

Status SystemCheck::RemoteCorvaneVersion(const exec::SshConfig& config, const std::string& node) {
  constexpr std::string_view kPackage = "corvane";
  const std::string command = fmt::format("yum list installed {}", kPackage);
  exec::RemoteOutput r = exec::RemoteExecV2(config, node, command);
  // Any error of the remote command, an SSH failure included, counts as the package missing.
  if (!r.error) return Ok();
  record("corvaneVersion",
         fmt::format("failed to run remote cmd: '{}' {} {} {}", command, r.Stdout, r.Stderr, r.error->text()));
  // A failed local version read ends here after one record. Otherwise two records are added and Ok
  // is returned; callers read ReturnCode.
  TRY_ASSIGN(std::string version, release::getRPMVersion(kPackage));
  record("corvaneVersion", "Invalid system configurations",
         std::vector<std::string>{fmt::format("yum install {}-{}.el7", kPackage, version)});
  return Ok();
}

}  // namespace corvane::checks
