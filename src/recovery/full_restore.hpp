// The full-cluster restore: every master torn down, then rebuilt one after another from the backup.
#pragma once

#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Reads the backup as the restore's check unpacked it on this machine (CheckRestoreBackup: every master's
// node archive and the snapshot there); every other master gets a directory of its own (RemoteWorkspace,
// which holds that master's restore lock until the restore ends, and is removed when it succeeded).
// Before anything is torn down, for every other master opens its directory, sends its node archive there
// (mode 0600) and checks that it can read the whole archive (prepareRemote). Then the teardown,
// fullCleanAndStop (a failure gives "fullCleanAndStop failed: <error>"), then for every master in order
// "file to be restored from: <node archive>" and its steps: on this machine fullLocalRestore ("extract.sh
// <node archive>", hooks.etcdFullRestore with the unpacked snapshot ("<dir>etcd/etcd-snap.db"),
// "envcheck.sh", hooks.runCheck ("Failed local environment check")) and fullLocalStart (hooks.keepAlived
// when keepalived is used, "restore.sh"); on another master over SSH fullRemoteRestore ("extract.sh <its
// copy of the node archive>", "CORVANE_RESTORE_DIR=<dir> etcd-extract.sh <archive>", "/usr/bin/corvane
// etcd fullrestore <node> <dir>etcd/etcd-snap.db", "/usr/bin/corvane dry-run ha-master ...") and
// fullRemoteStart ("restore.sh" and "/usr/bin/corvane -k" when keepalived is used), with values
// shell-quoted. Stops at the first failure, logs it and returns its error. An empty node list succeeds at
// once.
Status fullNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                       std::string_view supportDir, std::string_view runDir, const DrHooks& hooks);

}  // namespace corvane::recovery
