#include "recovery/full_restore.hpp"

#include <fmt/format.h>

#include <map>

#include "checks/check.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/backup_manifest.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_workspace.hpp"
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

// Where etcd-extract.sh leaves the snapshot in a restore directory.
std::string snapshotInRestoreDir(const std::string& dir) { return dir + std::string(kArchivedSnapshot); }

// This master's steps, from the backup as the restore's check unpacked it (its snapshot included).
Status localRestore(const config::ClusterConfig& c, const std::string& node, const UnpackedBackup& backup,
                    std::string_view supportDir, std::string_view runDir, const DrHooks& hooks) {
  const RestoreSettings s = settingsOf(c);
  const std::string S(supportDir);
  TRY_STATUS(localScript("local extract.sh failed: ", S + "extract.sh", {backup.nodeArchives.at(node)}));
  if (Status st = hooks.etcdFullRestore(node, backup.snapshot); !st) {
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

// The master's own steps over SSH. `dir` is the restore's directory there, which holds its node archive
// (nodeArchive, sent before the teardown); etcd-extract.sh learns it from CORVANE_RESTORE_DIR and
// "etcd fullrestore" from its third word, both of which a peer that predates them ignores (its snapshot
// then lies where it always did, and that is where it reads it).
Status remoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                     const std::string& nodeArchive, const std::string& archive, std::string_view supportDir,
                     const std::string& dir) {
  const RestoreSettings s = settingsOf(c);
  const std::string R = node + ":22";
  const std::string S = utils::ShellWord(supportDir);
  const std::string bin(paths::kInstalledBinary);
  const std::string keepalivedOption = s.keepalived ? "--keepalived=" + utils::ShellWord(node) : "";
  std::vector<std::string> steps = {
      S + "extract.sh " + utils::ShellWord(nodeArchive),
      "CORVANE_RESTORE_DIR=" + utils::ShellWord(dir) + " " + S + "etcd-extract.sh " + utils::ShellWord(archive),
      bin + " etcd fullrestore " + utils::ShellWord(node) + " " + utils::ShellWord(snapshotInRestoreDir(dir)),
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

namespace {

// Every other master's restore directory, opened (and its node archive sent there) before anything is
// torn down; each is closed once, with the outcome of the restore.
struct RemoteDirs {
  const exec::SshConfig& ssh;
  std::map<std::string, RemoteWorkspace> byNode;
  bool succeeded = false;
  ~RemoteDirs() {
    for (auto& [node, ws] : byNode) ws.Close(ssh, succeeded);
  }
};

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Status prepareRemote(const exec::SshConfig& ssh, const std::string& node, const std::string& nodeArchive,
                     const std::string& archive, RemoteDirs& dirs) {
  auto ws = RemoteWorkspace::Open(ssh, node);
  if (!ws) return Fail(ws.error());
  const std::string dir = ws->dir();
  dirs.byNode.emplace(node, std::move(*ws));
  const std::string name = baseName(nodeArchive);
  const exec::ConfFiles file{.FromFilename = name,
                             .FromDir = nodeArchive.substr(0, nodeArchive.size() - name.size()),
                             .ToDir = dir,
                             .ToFilename = name,
                             .FileMode = 0600};
  if (Status st = exec::CopyFilesToRemote(ssh, node + ":22", {file}); !st) {
    olog::Log(fmt::format("sending {} to {} failed: {}", nodeArchive, node, st.error().text()));
    return st;
  }
  return checkRemoteReadable(ssh, node, {archive});
}

}  // namespace

Status fullNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                       std::string_view supportDir, std::string_view runDir, const DrHooks& hooks) {
  if (config.Nodes.empty()) return Ok();
  const std::string& archive = backup.archive;

  // Nothing is torn down until every other master holds its restore directory and lock, has its node
  // archive there and can read the whole archive (the backup itself was checked before this began).
  RemoteDirs remote{ssh, {}};
  for (const std::string& node : config.Nodes) {
    if (node == config.MyIp) continue;
    TRY_STATUS(prepareRemote(ssh, node, backup.nodeArchives.at(node), archive, remote));
  }

  if (Status st = fullCleanAndStop(config, ssh, hooks); !st) {
    const std::string text = fmt::format("fullCleanAndStop failed: {}", st.error().text());
    olog::Log(text);
    return Fail(text);
  }

  for (const std::string& node : config.Nodes) {
    const std::string& nodeArchive = backup.nodeArchives.at(node);
    olog::Out("file to be restored from: " + nodeArchive + "\n");
    if (node == config.MyIp) {
      TRY_STATUS(localRestore(config, node, backup, supportDir, runDir, hooks));
    } else {
      const std::string& dir = remote.byNode.at(node).dir();
      TRY_STATUS(remoteRestore(config, ssh, node, dir + baseName(nodeArchive), archive, supportDir, dir));
    }
  }
  remote.succeeded = true;
  return Ok();
}

}  // namespace corvane::recovery
