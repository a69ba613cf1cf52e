/*
 * Prepares and runs the restore of masters other than this machine, over SSH from here.
 * sendNodeArchive opens a remote workspace, registers it in the caller's RemoteDirs and copies the
 * node archive into it. prepareRemote adds a readability check of the whole archive on that node.
 * fullRemoteRestore later finds its directory through the same RemoteDirs entry, so it must come
 * after a successful sendNodeArchive for that node. oneNodeRemoteRestore uses no workspace: it
 * works from an archive path the caller gives and calls etcdOps on this machine between the
 * extraction and the etcd manifest fix.
 */
#include "recovery/restore_other_masters.hpp"

#include <vector>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/backup_manifest.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_steps.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// Everything after the last '/'. With no '/', rfind gives npos, and npos + 1 wraps to 0, so the
// whole path comes back: "/w/node-a.tar" gives "node-a.tar", and "node-a.tar" stays as it is.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Where etcd-extract.sh leaves the snapshot in a restore directory.
std::string snapshotInRestoreDir(const std::string& dir) { return dir + std::string(kArchivedSnapshot); }

// The check of a remote master before anything is torn down: "test -r" of each path over SSH on
// "<node>:22". Fails with "restore file <path> cannot be read on node <node>" (logged with the outputs).
Status checkRemoteReadable(const exec::SshConfig& ssh, const std::string& node, const std::vector<std::string>& paths) {
  // Stops at the first unreadable path; an empty list succeeds without any remote call.
  for (const std::string& path : paths) {
    // The path is shell-quoted, so spaces or shell characters reach test as one word; any error of
    // the remote run counts as the path being unreadable.
    exec::RemoteOutput r = exec::RemoteExecV2(ssh, node + ":22", "test -r " + utils::ShellWord(path));
    if (r.error) {
      const std::string text = fmt::format("restore file {} cannot be read on node {}", path, node);
      // Only the log line carries the command's outputs; the returned error has just the short
      // text.
      olog::Log(fmt::format("{}: {} {} {}", text, r.Stdout, r.Stderr, errorText(r.error)));
      return Fail(text);
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> sendNodeArchive(const exec::SshConfig& ssh, const std::string& node, const std::string& nodeArchive,
                                    RemoteDirs& dirs) {
  auto ws = RemoteWorkspace::Open(ssh, node);
  if (!ws) return Fail(ws.error());
  // The directory is read before the move below, since ws is moved-from afterwards.
  const std::string dir = ws->dir();
  // The workspace is registered before the copy, so a failed copy still leaves it in dirs, where
  // RemoteDirs' destructor closes it with succeeded unset.
  dirs.byNode.emplace(node, std::move(*ws));
  const std::string name = baseName(nodeArchive);
  // FromDir is the archive path without its base name, keeping the trailing '/': "/w/node-a.tar"
  // gives FromDir "/w/" and name "node-a.tar".
  const exec::ConfFiles file{.FromFilename = name,
                             .FromDir = nodeArchive.substr(0, nodeArchive.size() - name.size()),
                             .ToDir = dir,
                             .ToFilename = name,
                             .FileMode = 0600};
  if (Status st = exec::CopyFilesToRemote(ssh, node + ":22", {file}); !st) {
    olog::Log(fmt::format("sending {} to {} failed: {}", nodeArchive, node, st.error().text()));
    return Fail(st.error());
  }
  // The remote path joins dir and name directly, so it relies on the workspace directory ending in
  // '/'.
  return dir + name;
}

Status prepareRemote(const exec::SshConfig& ssh, const std::string& node, const std::string& nodeArchive,
                     const std::string& archive, RemoteDirs& dirs) {
  // The copy's path is dropped here; the check below is of `archive`, the whole backup, on the
  // node, not of the node archive just sent.
  TRY_STATUS(sendNodeArchive(ssh, node, nodeArchive, dirs));
  return checkRemoteReadable(ssh, node, {archive});
}

// etcd-extract.sh learns the restore directory from CORVANE_RESTORE_DIR and "etcd fullrestore" from its
// third word, both of which a peer that predates them ignores (its snapshot then lies where it always
// did, and that is where it reads it).
Status fullRemoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                         const UnpackedBackup& backup, std::string_view supportDir, const RemoteDirs& dirs) {
  const RestoreSettings s = settingsOf(c);
  const std::string R = node + ":22";
  const std::string S = utils::ShellWord(supportDir);
  const std::string bin(paths::kInstalledBinary);
  // The workspace that sendNodeArchive registered; map::at throws std::out_of_range for a node
  // that was never prepared.
  const std::string& dir = dirs.byNode.at(node).dir();
  // The node archive's copy is found by the same base name sendNodeArchive gave it, in the same
  // directory.
  const std::string nodeArchive = dir + baseName(backup.nodeArchives.at(node));
  const std::string keepalivedOption = s.keepalived ? "--keepalived=" + utils::ShellWord(node) : "";
  // Order matters: the node archive is unpacked, then etcd-extract.sh leaves the snapshot in dir,
  // which the etcd fullrestore step reads at dir + kArchivedSnapshot. The last step always checks
  // as ha-master rather than s.mode, and with keepalived unused, it ends in an empty word.
  const std::vector<std::string> steps = {
      S + "extract.sh " + utils::ShellWord(nodeArchive),
      "CORVANE_RESTORE_DIR=" + utils::ShellWord(dir) + " " + S + "etcd-extract.sh " + utils::ShellWord(backup.archive),
      bin + " etcd fullrestore " + utils::ShellWord(node) + " " + utils::ShellWord(snapshotInRestoreDir(dir)),
      fmt::format("{} dry-run ha-master --port={} --assume=yes {} {}", bin, utils::ShellWord(c.ApiBindPort),
                  s.ipvsWord, keepalivedOption),
  };
  // The first failing step ends the restore of this node; remoteStep has already logged it.
  for (const std::string& command : steps) TRY_STATUS(remoteStep(ssh, R, command));
  return Ok();
}

Status oneNodeRemoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                            std::string_view supportDir, const std::string& failed, const std::string& name,
                            const EtcdOpsFn& etcdOps) {
  const RestoreSettings s = settingsOf(c);
  const std::string R = sshTarget(failed);
  const std::string S = utils::ShellWord(supportDir);

  // `archive` is a path on the failed node as the caller gives it, unpacked in place rather than
  // in a workspace.
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, R, S + "extract.sh " + utils::ShellWord(archive));
  if (r.error) {
    olog::Log(fmt::format("extract.sh error  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }

  // The image and "/kube-proxy:<ImageVersion>" go to docker trypull as two separately quoted
  // words.
  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} docker trypull {} {}", paths::kInstalledBinary, utils::ShellWord(c.Image),
                                     utils::ShellWord("/kube-proxy:" + c.ImageVersion)));
  if (r.error) {
    olog::Log(fmt::format("docker trypull {} {}", c.Image, errorText(r.error)));
    // The returned error is worded for the operator, naming the image version, the image and the
    // node; the log line above has only the raw error.
    return Fail(fmt::format("Pulling kube-proxy:{} image failed\nPlease check manually whether docker can pull image "
                            "or `docker login {}` requires on node {}\n\n{}",
                            c.ImageVersion, c.Image, failed, errorText(r.error)));
  }

  // etcdOps runs on this machine with the member name and the failed address; the string it
  // returns is handed to fixEtcdYaml below.
  auto cluster = etcdOps(name, failed);
  if (!cluster) {
    olog::Log(fmt::format("OneNodeEtcdOps fail {}", cluster.error().text()));
    return Fail(cluster.error());
  }

  olog::Out("fixing etcd manifests ...\n");
  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} fixEtcdYaml {} {}", paths::kInstalledBinary, utils::ShellWord(*cluster),
                                     c.Nodes.size()));
  if (r.error) {
    olog::Log(fmt::format("remote fixEtcdYaml failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }

  const std::string keepalivedOption = s.keepalived ? "--keepalived=" + utils::ShellWord(failed) : "";
  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} dry-run {} --port={} --assume=yes {} {}", paths::kInstalledBinary, s.mode,
                                     utils::ShellWord(c.ApiBindPort), s.ipvsWord, keepalivedOption));
  if (r.error) {
    olog::Log(fmt::format("remote restore.sh failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace corvane::recovery
