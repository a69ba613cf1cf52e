// The restore command: the choice between a single-node and a full-cluster restore, and its driver.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Prints "Restore  <archive> with binary /usr/bin/corvane" (two spaces), then checks the whole archive as
// a backup is checked (CheckBackupArchive with every master of config.Nodes; its error, logged, ends the
// restore before anything else), then, from the same read, against its manifest (CheckArchiveManifest: a
// difference, logged, ends the restore naming the master and the file; an archive without one warns and
// goes on), then
// every master's files (CheckMasterArchives under `work`: each unpacks, and all hold one cluster's CA;
// a failure, logged, ends the restore naming the master and the file), then:
// - a single master, or force: fullNodeRestore (without SSH for a single master);
// - otherwise "Checking etcd clusters health (this will take a few mins) ..." and etcdHealthCheckV2;
//   exactly one unhealthy master: "one node failure <address>", the backup checked for that master
//   (ValidateRestoreArchive, the snapshot unchecked), then hooks.oneNodeRestore; none or two and more: the
//   matching FULL CLUSTER RESTORE warning, "pressing [y] will restore cluster to the state stored in
//   <archive>" and one byte read from *hooks.in: anything but "y" prints "Restore cancelled!" and
//   succeeds with nothing changed; "y" prints "[FULL RESTORE] You entered: 'y'" and runs fullNodeRestore.
// Everything is unpacked into `work`, the restore's own directory on this machine (ending in "/").
// `before`, when given, runs once the restore goes ahead (after the answer, when there is a question),
// before its first change; its error ends the restore.
// On success prints "[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!".
// Errors of the steps are logged and returned; an unreadable answer fails with "EOF" or the stream's
// failure.
Status handleRestore(const std::string& archive, std::string_view runDir, std::string_view supportDir,
                     const config::ClusterConfig& config, const exec::SshConfig& ssh, bool force,
                     const DrHooks& hooks, const std::string& work, const std::function<Status()>& before = {});

}  // namespace corvane::recovery
