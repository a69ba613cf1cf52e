// The checks of a single-node restore before the failed master is touched: the etcd member name its node
// archive holds, and the backup's cluster CA against the running cluster's.
#pragma once

#include <string>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The etcd member name of the failed master `failed` (the trimmed content of
// "<masterDir>/kubeadm/etcdname", masterDir as UnpackMasters filled it; "ReadFile error <path> <error>"
// when it cannot be read, "the etcd member name in <node archive> is empty" when it is empty), once the
// MD5 of the backed-up "<masterDir>/kubernetes/pki/ca.crt" matched the live CA certificate of a healthy
// master: over SSH ("md5sum /etc/kubernetes/pki/ca.crt" on the first other master) when `failed` is this
// machine, else this machine's own file. Prints "MD5SUM: <ref>", "(CALC) MD5SUM: <backup>", "(CALC)
// MD5SUM BACKUP: <ref>". Fails with "MD5SUM of ca.crt from backup file is different" on a mismatch (also
// when there is no other master to take the reference from), or with the remote or file error; every
// failure is logged.
Result<std::string> checkedMemberName(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                                      const std::string& failed, const std::string& nodeArchive,
                                      const std::string& masterDir);

}  // namespace corvane::recovery
