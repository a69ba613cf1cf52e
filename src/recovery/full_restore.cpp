#include "recovery/full_restore.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "paths.hpp"
#include "recovery/archive.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/restore_settings.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

std::string outputs(const exec::CmdResult& r) {
  return fmt::format("{} {} {}", utils::FormatList(r.out), utils::FormatList(r.err), errorText(r.error));
}

// One remote step: logs "remote <command> error <out> <err> <address> <error>" when it fails.
Status remoteStep(const exec::SshConfig& ssh, const std::string& address, const std::string& command) {
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, address, command);
  if (!r.error) return Ok();
  olog::Log(fmt::format("remote {} error {} {} {} {}", command, r.Stdout, r.Stderr, address, errorText(r.error)));
  return Fail(*r.error);
}

// One local script run through /bin/sh; logs "<what> <out> <err> <error>" when it fails.
Status localScript(std::string_view what, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{script};
  argv.insert(argv.end(), args.begin(), args.end());
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", argv);
  if (r.ok()) return Ok();
  olog::Log(fmt::format("{} {}", what, outputs(r)));
  return Fail(*r.error);
}

Status localRestore(const config::ClusterConfig& c, const std::string& node, const std::string& nodeArchive,
                    const std::string& archive, std::string_view supportDir, std::string_view runDir,
                    const DrHooks& hooks) {
  const RestoreSettings s = settingsOf(c);
  const std::string S(supportDir);
  TRY_STATUS(localScript("local extract.sh failed: ", S + "extract.sh", {nodeArchive}));
  TRY_STATUS(localScript("etcd-extract.sh failed: ", S + "etcd-extract.sh", {archive}));
  if (Status st = hooks.etcdFullRestore(node); !st) {
    olog::Log(st.error().text());
    return st;
  }
  exec::CmdResult env = exec::Run(exec::kDefaultTimeout, "/bin/sh", {S + "envcheck.sh", s.ipvsWord});
  if (!env.ok()) {
    olog::Log(fmt::format("local envcheck.sh fail {}", errorText(env.error)));
    return Fail(*env.error);
  }
  const checks::SystemFeature feature{
      .Ipvs = s.ipvs, .Keepalived = s.keepalived, .KeepalivedVIP = s.keepalived ? node : std::string()};
  if (hooks.runCheck(s.mode, c.ApiBindPort, feature, true, c.SingleMaster) != 0) {
    const std::string text = "Failed local environment check";
    olog::Log(text);
    return Fail(text);
  }
  if (s.keepalived) {
    if (Status st = hooks.keepAlived(runDir); !st) {
      olog::Log(fmt::format("local keepalived failed {}", st.error().text()));
      return st;
    }
  }
  return localScript("restore.sh full failed: ", S + "restore.sh", {});
}

Status remoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                     const std::string& nodeArchive, const std::string& archive, std::string_view supportDir) {
  const RestoreSettings s = settingsOf(c);
  const std::string R = node + ":22";
  const std::string S = utils::ShellWord(supportDir);
  const std::string bin(paths::kInstalledBinary);
  const std::string keepalivedOption = s.keepalived ? "--keepalived=" + utils::ShellWord(node) : "";
  std::vector<std::string> steps = {
      S + "extract.sh " + utils::ShellWord(nodeArchive),
      S + "etcd-extract.sh " + utils::ShellWord(archive),
      bin + " etcd fullrestore " + utils::ShellWord(node),
      fmt::format("{} dry-run ha-master --port={} --assume=yes {} {}", bin, utils::ShellWord(c.ApiBindPort),
                  s.ipvsWord, keepalivedOption),
      S + "restore.sh",
  };
  if (s.keepalived) steps.push_back(bin + " -k");
  for (const std::string& command : steps) TRY_STATUS(remoteStep(ssh, R, command));
  return Ok();
}

}  // namespace

Status checkRemoteReadable(const exec::SshConfig& ssh, const std::string& node, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, node + ":22", "test -r " + utils::ShellWord(path));
    if (r.error) {
      const std::string text = fmt::format("restore file {} cannot be read on node {}", path, node);
      olog::Log(fmt::format("{}: {} {} {}", text, r.Stdout, r.Stderr, errorText(r.error)));
      return Fail(text);
    }
  }
  return Ok();
}

Status fullCleanAndStop(const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks) {
  for (const std::string& node : config.Nodes) {
    olog::Out(fmt::format("Cleaning up node {}\n", node));
    if (node == config.MyIp) {
      if (Status st = hooks.cleanUp(); !st) {
        olog::Log(st.error().text());
        return st;
      }
      for (const char* action : {"stop", "restart"}) {
        const char* unit = std::string_view(action) == "stop" ? "kubelet" : "docker";
        exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", {action, unit});
        if (!r.ok()) {
          olog::Log(fmt::format("systemctl {} {} failed {}", action, unit, outputs(r)));
          return Fail(*r.error);
        }
      }
      continue;
    }
    const std::string R = node + ":22";
    for (const std::string& command :
         {std::string(paths::kInstalledBinary) + " down --skip", std::string("systemctl stop kubelet"),
          std::string("systemctl restart docker")}) {
      TRY_STATUS(remoteStep(ssh, R, command));
    }
  }
  return Ok();
}

Status fullNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const std::string& archive,
                       std::string_view supportDir, std::string_view runDir, const DrHooks& hooks) {
  if (config.Nodes.empty()) return Ok();

  // Nothing is torn down until the backup is known to be whole and reachable from every master.
  auto nodes = ValidateRestoreArchive(archive, config.Nodes, true);
  if (!nodes) return Fail(nodes.error());
  for (const std::string& node : config.Nodes) {
    if (node == config.MyIp) continue;
    TRY_STATUS(checkRemoteReadable(ssh, node, {nodes->at(node), archive}));
  }

  if (Status st = fullCleanAndStop(config, ssh, hooks); !st) {
    const std::string text = fmt::format("fullCleanAndStop failed: {}", st.error().text());
    olog::Log(text);
    return Fail(text);
  }

  for (const std::string& node : config.Nodes) {
    auto nodeArchive = getBackupFile(archive, node);
    if (!nodeArchive) {
      olog::Log(nodeArchive.error().text());
      return Fail(nodeArchive.error());
    }
    if (node == config.MyIp) {
      TRY_STATUS(localRestore(config, node, *nodeArchive, archive, supportDir, runDir, hooks));
    } else {
      TRY_STATUS(remoteRestore(config, ssh, node, *nodeArchive, archive, supportDir));
    }
  }
  return Ok();
}

}  // namespace corvane::recovery
