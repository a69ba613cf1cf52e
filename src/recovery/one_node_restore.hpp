// Single-node restore: one failed master of a multi-master cluster is rebuilt from its own archive in a
// backup and re-added to the running etcd cluster, while the other masters keep running.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Replaces a member's etcd membership on a healthy master: member name and address in, cluster string
// out (the shape of OneNodeEtcdOps).
using EtcdOpsFn = std::function<Result<std::string>(const std::string& name, const std::string& addr)>;
// Waits until the rebuilt member of `failed` has joined the cluster, as the member at `viewpoint`
// ("host:port") sees it (the shape of WaitForRejoin on the real members).
using RejoinFn = std::function<Status(const std::string& viewpoint, const std::string& failed)>;

// Rebuilds the failed master `failed` (an address of config.Nodes) from the backup as the restore's check
// unpacked it (CheckRestoreBackup: its node archive and its files in MasterDir): prints "file to be
// restored from: <node archive>" ("restore file of this node <failed> is not found in <archive>" when
// the backup lacks it), then its member name (getEtcdName), the CA check (verifyRestoreFile), then
// either the local steps (this machine is config.MyIp: teardown, "extract.sh", kube-proxy pull,
// "/usr/bin/corvane restoreEtcd <name> <address>" on the first other master, FixEtcdManifests,
// "envcheck.sh", RunCheck, KeepAlived when used, "restore.sh") or the remote steps over SSH on
// "<failed>:22", after its restore directory there was opened (RemoteWorkspace: its restore lock, held
// until the end; removed when the restore succeeded) and the node archive sent into it ("down --skip",
// "extract.sh" of that copy, "docker trypull", OneNodeEtcdOps here, "fixEtcdYaml",
// "dry-run", "-k" when keepalived is used, "restore.sh"), and last the wait for the rebuilt member to
// join the cluster (WaitForRejoin), seen from this machine's member when another master was rebuilt,
// from the first other master's ("<address>:2379") when this one was: success is reported only once it
// has. Values placed in remote command lines pass
// through utils::ShellWord. Stops at the first failing step, logs it and returns its error, except:
// "Failed local environment check" when the local node check fails; a remote pull failure gives
// "Pulling kube-proxy:<ImageVersion> image failed\nPlease check manually whether docker can pull image
// or `docker login <Image>` requires on node <failed>\n\n<error>"; a restoreEtcd answer without a
// complete non-empty line gives "no cluster string in the output of restoreEtcd on <node>"; no other
// master to run it on gives "no other master to run restoreEtcd on"; an empty member name in the
// archive gives "the etcd member name in <node archive> is empty" before any step. Nothing is rolled back.
Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed);
// The same, with the etcd membership step of the remote path and the wait for the rebuilt member given
// (the product passes OneNodeEtcdOps and WaitForRejoin on the local member's TLS files).
Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed,
                      const EtcdOpsFn& etcdOps, const RejoinFn& awaitRejoin);

// The trimmed content of "<masterDir>/kubeadm/etcdname" (masterDir as UnpackMasters filled it). Fails,
// after logging "ReadFile error <path> <error>", with the read error.
Result<std::string> getEtcdName(const std::string& masterDir);

// Compares the MD5 of the backed-up "<masterDir>/kubernetes/pki/ca.crt" with the live CA certificate of
// a healthy master: over SSH
// ("md5sum /etc/kubernetes/pki/ca.crt" on the first other master) when `failed` is this machine, else
// this machine's own file. Prints "MD5SUM: <ref>", "(CALC) MD5SUM: <backup>", "(CALC) MD5SUM BACKUP:
// <ref>". Fails with "MD5SUM of ca.crt from backup file is different" on a mismatch (also when there is
// no other master to take the reference from), or with the remote or file error; every failure is
// logged.
Status verifyRestoreFile(const config::ClusterConfig& config, const exec::SshConfig& ssh, const std::string& failed,
                         const std::string& masterDir);

// On a healthy master: the cluster string (GetEtcdClusterStr with the member name, taken before the
// change), then ReAddMember with the address; returns the cluster string. Fails with the error of
// NewEtcdAPI, GetEtcdClusterStr or ReAddMember, logged as "NewEtcdAPI() failed <error>",
// "GetEtcdClusterStr() failed <error>" or "ReAddMember() failed <error>"; an empty name or address fails
// first with "restoreEtcd needs a member name and an address, got [<name>] [<addr>]".
Result<std::string> OneNodeEtcdOps(const std::string& name, const std::string& addr);

// The MD5 of a file's content as lowercase hexadecimal. Fails with "open <path>: <text>" or
// "read <path>: <text>", or "md5: <reason>" when the digest cannot be computed.
Result<std::string> md5File(const std::string& path);

// The last complete line of a command's output: the second-last piece of out split at "\n". Fails with
// "no cluster string in the output of restoreEtcd on <node>" when out holds no line end or that piece is
// empty.
Result<std::string> lastCompleteLine(std::string_view out, std::string_view node);

}  // namespace corvane::recovery
