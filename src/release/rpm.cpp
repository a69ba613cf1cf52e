/*
 * Finds installed package versions by running rpm or yum on this node and rpm over SSH on the
 * other masters. Each answer is reduced to a version-release: getRPMVersion and
 * getRemoteRpmVersion both pass one output line through getNumericVersion. Because of that,
 * MatchRemoteVersion can compare local and remote results as plain strings. GetMajorVersion then
 * cuts that text down to the version piece.
 */
#include "release/rpm.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "util/strings.hpp"

namespace corvane::release {

Result<std::string> getNumericVersion(std::string_view line, std::string_view name) {
  std::string text = utils::TrimSpace(line);
  std::string_view rest = text;
  const std::string prefix = std::string(name) + "-";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  // The release ends at the dot before the distribution tag; without "<version>.el7" this is not a
  // package of the hosts we support, and cutting anywhere else would give a wrong version.
  size_t tag = rest.find("el7");
  // With kubeadm-1.12.10-1.0.10.el7.x86_64, removing the prefix leaves 1.12.10-1.0.10.el7.x86_64.
  // Here "el7" is found at index 15 with a '.' before it, so the first 14 characters,
  // 1.12.10-1.0.10, are kept. Requiring tag >= 2 means at least one version character stands
  // before that dot.
  if (tag == std::string_view::npos || tag < 2 || rest[tag - 1] != '.') {
    return Fail(fmt::format("Unexpected version {} of package {}: expected <version>-<release>.el7",
                            utils::Quote(text), name));
  }
  return std::string(rest.substr(0, tag - 1));
}

Result<std::string> getRPMVersion(std::string_view name) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "rpm", {"-q", std::string(name)});
  if (!r.ok()) {
    olog::Out(fmt::format("Failed to get the version of  {} {} {} {}\n", name, utils::FormatList(r.out),
                          utils::FormatList(r.err), r.error->text()));
    return Fail(*r.error);
  }
  // Only the first line of rpm's output is parsed.
  return getNumericVersion(r.out.front(), name);
}

Result<std::string> GetMajorVersion(std::string_view name) {
  Result<std::string> v = getRPMVersion(name);
  if (!v) {
    olog::Log(fmt::format("Failed to get rpm version of  {}   {}", name, v.error().text()));
    return Fail(v.error());
  }
  // For example, 1.12.10-1.0.10 gives 1.12.10. A text without '-' is returned whole, because find
  // then gives npos.
  return v->substr(0, v->find('-'));
}

Result<std::string> getRemoteRpmVersion(const exec::SshConfig& config, const std::string& host_port,
                                        std::string_view name) {
  exec::RemoteOutput r = exec::RemoteExecV2(config, host_port, fmt::format("rpm -q {}", name));
  if (r.error) return Fail(fmt::format("Error geting remote rom version, {}, {}", r.error->text(), r.Stderr));
  std::string_view out = r.Stdout;
  while (!out.empty() && (out.front() == '\n' || out.front() == '\r')) out.remove_prefix(1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  return getNumericVersion(utils::TrimSpace(out), name);
}

Status MatchRemoteVersion(std::string_view name, const MasterSet& masters, const exec::SshConfig& config) {
  // A single master has no peers, so neither the local rpm query nor any SSH command runs.
  if (masters.SingleMaster) return Ok();
  Result<std::string> local = getRPMVersion(name);
  if (!local) return Fail(fmt::format("Failed to get {} version on the local node: {}", name, local.error().text()));
  for (const std::string& node : masters.Nodes) {
    // This node's own address appears in Nodes, and skipping it avoids an SSH query to itself.
    if (node == masters.MyIp) continue;
    Result<std::string> other = getRemoteRpmVersion(config, node + ":22", name);
    if (!other || *other != *local) return Fail(fmt::format("Version of {} is not same on remote node {}", name, node));
  }
  return Ok();
}

Result<bool> isRpmInstalled(std::string_view name, std::string_view version) {
  exec::CmdResult r =
      exec::Run(exec::kDefaultTimeout, "yum", {"list", "installed", fmt::format("{}-{}", name, version)});
  if (r.ok()) return true;
  // The error lines are joined with spaces before the search, so the phrase counts wherever in
  // them it appears.
  if (utils::Join(r.err, " ").find("No matching Packages") != std::string::npos) return false;
  return Fail(fmt::format("Failure when calling yum. Error: {} StdErr: {} {}", r.error->text(),
                          utils::FormatList(r.out), utils::FormatList(r.err)));
}

}  // namespace corvane::release
