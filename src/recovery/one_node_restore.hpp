// Single-node restore: one failed master of a multi-master cluster is rebuilt from its own archive in a
// backup and re-added to the running etcd cluster, while the other masters keep running.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/member_readd.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Waits until the rebuilt member of `failed` has joined the cluster, as the member at `viewpoint`
// ("host:port") sees it (the shape of WaitForRejoin on the real members).
using RejoinFn = std::function<Status(const std::string& viewpoint, const std::string& failed)>;

// Rebuilds the failed master `failed` (an address of config.Nodes) from the backup as the restore's check
// unpacked it (CheckRestoreBackup: its node archive and its files in MasterDir): prints "file to be
// restored from: <node archive>" ("restore file of this node <failed> is not found in <archive>" when
// the backup lacks it), then its member name and the CA check (checkedMemberName), then either the local
// phases (this machine is config.MyIp: "local restore", oneNodeLocalCleanUp, oneNodeLocalRestore:
// "extract.sh", kube-proxy pull, "/usr/bin/corvane restoreEtcd <name> <address>" on the first other
// master, FixEtcdManifests, "envcheck.sh", RunCheck; oneNodeLocalStart: KeepAlived when used,
// "restore.sh") or the remote ones over SSH on "<failed>:22", after its restore directory there was
// opened (RemoteWorkspace: its restore lock, held until the end; removed when the restore succeeded) and
// the node archive sent into it ("remote restore", oneNodeRemoteDown: "down --skip";
// oneNodeRemoteRestore: "extract.sh" of that copy, "docker trypull", OneNodeEtcdOps here, "fixEtcdYaml",
// "dry-run"; oneNodeRemoteStart: "-k" when keepalived is used, "restore.sh"), and last the wait for the
// rebuilt member to join the cluster (WaitForRejoin), seen from this machine's member when another master
// was rebuilt, from the first other master's ("<address>:2379") when this one was: success is reported
// only once it has. Values placed in remote command lines pass through utils::ShellWord. Stops at the
// first failing step, logs it and returns its error, except: "Failed local environment check" when the
// local node check fails; a remote pull failure gives "Pulling kube-proxy:<ImageVersion> image
// failed\nPlease check manually whether docker can pull image or `docker login <Image>` requires on node
// <failed>\n\n<error>"; a restoreEtcd answer without a complete non-empty line gives "no cluster string in
// the output of restoreEtcd on <node>"; no other master to run it on gives "no other master to run
// restoreEtcd on"; an empty member name in the archive gives "the etcd member name in <node archive> is
// empty" before any step. Nothing is rolled back.
Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed);
// The same, with the etcd membership step of the remote path and the wait for the rebuilt member given
// (the product passes OneNodeEtcdOps and WaitForRejoin on the local member's TLS files).
Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed,
                      const EtcdOpsFn& etcdOps, const RejoinFn& awaitRejoin);

}  // namespace corvane::recovery
