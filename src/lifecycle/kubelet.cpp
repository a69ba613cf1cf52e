/*
 * Installs the rendered kubelet registry file on each node and reloads systemd there, and
 * separately restarts and enables the local kubelet. Where the file goes is decided once, by
 * inspecting this node only. FixImageRegistryV2 then applies that same choice to every remote
 * node. The registry install only reloads systemd, so the new setting needs ReloadKubelet before
 * the kubelet runs with it.
 */
#include "lifecycle/kubelet.hpp"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "config/local_files.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/spawn.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::lifecycle {
namespace {

// "systemctl daemon-reload" on this node through the runner, under a deadline far beyond any reload
// (the runner needs one; this step has none of its own); returns its standard error with the failure.
Status LocalDaemonReload() {
  // One year in seconds: 365 × 24 × 60 × 60 = 31,536,000.
  constexpr int kNoDeadline = 365 * 24 * 60 * 60;
  exec::CapturedRun run = exec::RunCaptured(kNoDeadline, "systemctl", {"daemon-reload"});
  if (run.error) {
    olog::Log(run.error->text());
    // The console gets the command's standard error and the log gets the error text.
    olog::Out("[ERROR] " + run.err + "\n");
    return Fail(*run.error);
  }
  return Ok();
}

}  // namespace

KubeletRegistryFile chooseKubeletRegistryFile() {
  struct stat st {};
  // Only ENOENT selects the drop-in. A stat failure for any other reason, such as EACCES, falls
  // through to the sysconfig form, just as an existing file does.
  if (::stat(std::string(paths::kKubeletSysconfig).c_str(), &st) != 0 && errno == ENOENT) {
    return {"20-pod-infra-image.conf", std::string(paths::kKubeletDropInDir), "20-pod-infra-image.conf", 0644};
  }
  const std::string_view sysconfig = paths::kKubeletSysconfig;
  // The path is split at its last slash, so "/etc/sysconfig/kubelet" gives directory
  // "/etc/sysconfig/" and name "kubelet". The slash stays with the directory, which keeps ToDir's
  // trailing "/". With no slash, npos + 1 wraps to 0, giving an empty directory and the whole path
  // as the name.
  const size_t slash = sysconfig.rfind('/');
  return {"kubelet-sysconfig", std::string(sysconfig.substr(0, slash + 1)), std::string(sysconfig.substr(slash + 1)),
          0755};
}

Status ReloadKubelet() {
  // daemon-reload comes first, so the restart sees changed unit files and drop-ins; a failure
  // stops the later steps.
  const std::vector<std::vector<std::string>> steps = {{"daemon-reload"}, {"restart", "kubelet"}, {"enable", "kubelet"}};
  for (const auto& args : steps) {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", args);
    if (!r.ok()) return Fail(utils::Logged(*r.error));
  }
  return Ok();
}

Status FixImageRegistryV2(std::string_view dir, const config::ClusterConfig* config, const exec::SshConfig* ssh) {
  if (config == nullptr) return Fail(utils::Logged(Error("no cluster configuration")));
  // The destination is chosen from this node's layout and used unchanged for remote nodes.
  const KubeletRegistryFile file = chooseKubeletRegistryFile();
  const std::string from_dir = utils::WithSlash(dir);
  for (const std::string& node : config->Nodes) {
    // Nodes are matched to MyIp by exact string. A matching entry never touches ssh, so a node
    // list holding only MyIp works with empty SSH settings.
    if (node == config->MyIp) {
      TRY_STATUS(config::CopyFile(from_dir + file.Generated, file.ToDir + file.ToFilename, file.Mode));
      TRY_STATUS(LocalDaemonReload());
      continue;
    }
    if (ssh == nullptr) return Fail(utils::Logged(Error(fmt::format("no SSH settings to reach node {}", node))));
    const std::string address = node + ":22";
    exec::ConfFiles entry{.FromFilename = file.Generated,
                          .FromDir = from_dir,
                          .ToDir = file.ToDir,
                          .ToFilename = file.ToFilename,
                          .FileMode = file.Mode};
    // Nodes are handled one at a time. A failure stops before the later nodes, and earlier nodes
    // keep their new file.
    if (Status copied = exec::CopyFilesToRemote(*ssh, address, {entry}); !copied) {
      return Fail(utils::Logged(copied.error()));
    }
    exec::RemoteOutput reloaded = exec::RemoteExecV2(*ssh, address, "systemctl daemon-reload");
    if (!reloaded.ok()) {
      olog::Log(reloaded.error->text());
      olog::Out("[ERROR] " + reloaded.Stderr + "\n");
      return Fail(*reloaded.error);
    }
  }
  return Ok();
}

}  // namespace corvane::lifecycle
