/*
 * Small helpers the restore phases share to run one step and word its failure. Each runner logs a
 * failure once and returns the underlying error, so callers only pass it on with TRY_STATUS.
 */
#include "recovery/restore_steps.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "recovery/restore_settings.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {

std::string outputs(const exec::CmdResult& r) {
  // When there is no error, errorText gives "", so the line ends in a space.
  return fmt::format("{} {} {}", utils::FormatList(r.out), utils::FormatList(r.err), errorText(r.error));
}

Status remoteStep(const exec::SshConfig& ssh, const std::string& address, const std::string& command) {
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, address, command);
  if (!r.error) return Ok();
  olog::Log(fmt::format("remote {} error {} {} {} {}", command, r.Stdout, r.Stderr, address, errorText(r.error)));
  return Fail(*r.error);
}

Status localScript(std::string_view what, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script is an argument to /bin/sh, so it needs no execute bit; the run uses the default
  // timeout.
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", argv);
  if (r.ok()) return Ok();
  olog::Log(fmt::format("{} {}", what, outputs(r)));
  return Fail(*r.error);
}

std::string sshTarget(std::string_view address) { return std::string(address) + ":22"; }

std::string supportScript(std::string_view supportDir, std::string_view name) {
  return std::string(supportDir) + std::string(name);
}

// Skips every entry equal to MyIp, duplicates included; nullopt when the list is empty or holds
// only this machine.
std::optional<std::string> firstOtherMaster(const config::ClusterConfig& c) {
  for (const std::string& node : c.Nodes) {
    if (node != c.MyIp) return node;
  }
  return std::nullopt;
}

}  // namespace corvane::recovery
