// The rebuild of this node's etcd member from a snapshot: the restore command run in a one-off container
// of the cluster's etcd image (etcd::EtcdAPI::EtcdFullRestore, declared with the member's handle in
// etcd/etcdcli.hpp, runs it).
#pragma once

#include <string>

#include "paths.hpp"

namespace corvane::etcd {

// The restore shell command run in the etcd image for a member rebuilt from the snapshot (one trailing
// line end of cluster removed); the snapshot path, the member name, the cluster string, the peer URL and
// the member's directory each pass through utils::ShellWord.
std::string EtcdRestoreCommand(const std::string& name, std::string cluster, const std::string& addr,
                               const std::string& snapshot = std::string(paths::kRestoreSnapshot));

}  // namespace corvane::etcd
