// The restore command: the choice between a single-node and a full-cluster restore, and its driver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "recovery/dr_hooks.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Prints "Restore  <archive> with binary /usr/bin/corvane" (two spaces), then checks the archive and
// unpacks it into `work`, once (CheckRestoreBackup with every master of config.Nodes: the archive's
// entries, its manifest, every master's files and their CA; its error, logged, ends the restore before
// anything else; `unpacked`, when given, is this command's unpacking of it already), then:
// - a single master, or force: fullNodeRestore (without SSH for a single master);
// - otherwise "Checking etcd clusters health (this will take a few mins) ..." and etcdHealthCheckV2;
//   exactly one unhealthy master: "one node failure <address>", then hooks.oneNodeRestore; none or two and more: the
//   matching FULL CLUSTER RESTORE warning, "pressing [y] will restore cluster to the state stored in
//   <archive>" and one byte read from *hooks.in: anything but "y" prints "Restore cancelled!" and
//   succeeds with nothing changed; "y" prints "[FULL RESTORE] You entered: 'y'" and runs fullNodeRestore.
// `work` is the restore's own directory on this machine (ending in "/"); the flows read the unpacking there.
// `before`, when given, runs once the restore goes ahead (after the answer, when there is a question),
// before its first change; its error ends the restore.
// On success prints "[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!".
// Errors of the steps are logged and returned; an unreadable answer fails with "EOF" or the stream's
// failure.
Status handleRestore(const std::string& archive, std::string_view runDir, std::string_view supportDir,
                     const config::ClusterConfig& config, const exec::SshConfig& ssh, bool force,
                     const DrHooks& hooks, const std::string& work, const std::function<Status()>& before = {},
                     std::optional<UnpackedBackup> unpacked = {});

}  // namespace corvane::recovery
