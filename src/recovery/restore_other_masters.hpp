// The other masters' restore steps, between their teardown and their start, run over SSH from this
// machine; each works in a restore directory of its own there, opened before anything is torn down.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/member_readd.hpp"
#include "recovery/restore_workspace.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Every other master's restore directory (RemoteWorkspace, which holds that master's restore lock), opened
// and given its node archive before anything is torn down; each is closed once, when this goes, and
// removed there when `succeeded` was set.
struct RemoteDirs {
  const exec::SshConfig& ssh;
  std::map<std::string, RemoteWorkspace> byNode;
  bool succeeded = false;
  ~RemoteDirs() {
    for (auto& [node, ws] : byNode) ws.Close(ssh, succeeded);
  }
};

// Opens `node`'s restore directory into `dirs` and sends its node archive there (mode 0600; "sending
// <archive> to <node> failed: <error>" logged when that fails). Returns the path of the copy there.
Result<std::string> sendNodeArchive(const exec::SshConfig& ssh, const std::string& node, const std::string& nodeArchive,
                                    RemoteDirs& dirs);

// A full restore's preparation of another master: sendNodeArchive, then the check that the master can
// read the whole archive ("test -r" over SSH; fails with "restore file <path> cannot be read on node
// <node>", logged with the outputs).
Status prepareRemote(const exec::SshConfig& ssh, const std::string& node, const std::string& nodeArchive,
                     const std::string& archive, RemoteDirs& dirs);

// A full restore of another master, over SSH on "<node>:22" in its directory of `dirs`: "extract.sh <its
// copy of the node archive>", "CORVANE_RESTORE_DIR=<dir> etcd-extract.sh <archive>", "/usr/bin/corvane etcd
// fullrestore <node> <dir>etcd/etcd-snap.db", "/usr/bin/corvane dry-run ha-master ...", with values
// shell-quoted. Logs and returns the first failure.
Status fullRemoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& node,
                         const UnpackedBackup& backup, std::string_view supportDir, const RemoteDirs& dirs);

// A single-node restore of another master from its copy of the node archive, `name` its etcd member
// name, over SSH on "<failed>:22": "extract.sh", "docker trypull" of kube-proxy, etcdOps here,
// "fixEtcdYaml" with the cluster string it gave, "dry-run". Logs and returns the first failure; a pull
// failure gives "Pulling kube-proxy:<ImageVersion> image failed\nPlease check manually whether docker can
// pull image or `docker login <Image>` requires on node <failed>\n\n<error>".
Status oneNodeRemoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                            std::string_view supportDir, const std::string& failed, const std::string& name,
                            const EtcdOpsFn& etcdOps);

}  // namespace corvane::recovery
