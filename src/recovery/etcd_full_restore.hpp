// The rebuild of this node's etcd member from a snapshot: the restore command run in a one-off container
// of the cluster's etcd image.
#pragma once

#include <string>

#include "etcd/etcd_api_fwd.hpp"
#include "paths.hpp"
#include "util/error.hpp"

namespace corvane::etcd {

// Rebuilds this member's data directory from the snapshot at `snapshot` (a restore's own directory holds
// it; without one, paths::kRestoreSnapshot) in a one-off container of the cluster's etcd image, through
// the member's handle `api` (its engine client, member name and image); the container sees the host's
// /tmp only; addr is this node's own address. Fails, logged, with "etcd full restore of <addr>: no
// address", "...: no member name in /etc/kubernetes/manifests/etcd.yaml", "...: the snapshot <path> is
// not a file under /tmp/" (before the image is pulled) or "...: the cluster string is empty" (before the
// container starts), or with the error of the pull, the cluster string or the container.
Status EtcdFullRestore(EtcdAPI& api, const std::string& addr,
                       const std::string& snapshot = std::string(paths::kRestoreSnapshot));

// The restore shell command run in the etcd image for a member rebuilt from the snapshot (one trailing
// line end of cluster removed); the snapshot path, the member name, the cluster string, the peer URL and
// the member's directory each pass through utils::ShellWord.
std::string EtcdRestoreCommand(const std::string& name, std::string cluster, const std::string& addr,
                               const std::string& snapshot = std::string(paths::kRestoreSnapshot));

}  // namespace corvane::etcd
