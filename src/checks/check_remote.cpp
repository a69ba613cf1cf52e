// The check that the tool's own package is installed on another node.
#include <fmt/format.h>

#include "checks/check.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "util/strings.hpp"

namespace corvane::checks {
namespace {

constexpr std::string_view kPackage = "corvane";

// The installed version-release of the tool's package ("rpm -q corvane"): the answer without the name
// and the ".el7..." tail. When rpm fails, prints the failure line and returns rpm's error.
Result<std::string> localPackageVersion() {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "rpm", {"-q", std::string(kPackage)});
  if (!r.ok()) {
    olog::Out(fmt::format("Failed to get the version of  {} {} {} {}\n", kPackage, utils::FormatList(r.out),
                          utils::FormatList(r.err), r.error->text()));
    return Fail(*r.error);
  }
  std::string line = utils::TrimSpace(r.out.front());
  const std::string prefix = std::string(kPackage) + "-";
  if (line.starts_with(prefix)) line.erase(0, prefix.size());
  const size_t el7 = line.find("el7");
  if (el7 == std::string::npos || el7 < 2)
    return Fail(fmt::format("unexpected rpm answer for {}: {}", kPackage, utils::Quote(line)));
  return line.substr(0, el7 - 1);
}

}  // namespace

Status SystemCheck::RemoteCorvaneVersion(const RemoteRunner& remote, const std::string& node) {
  const std::string command = fmt::format("yum list installed {}", kPackage);
  RemoteResult r = remote(node, command);
  if (!r.error) return Ok();
  record("corvaneVersion",
         fmt::format("failed to run remote cmd: '{}' {} {} {}", command, r.out, r.err, r.error->text()));
  TRY_ASSIGN(std::string version, localPackageVersion());
  record("corvaneVersion", "Invalid system configurations",
         std::vector<std::string>{fmt::format("yum install {}-{}.el7", kPackage, version)});
  return Ok();
}

}  // namespace corvane::checks
