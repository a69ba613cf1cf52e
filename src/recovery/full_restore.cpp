#include "recovery/full_restore.hpp"

#include <string>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "recovery/restore_other_masters.hpp"
#include "recovery/restore_start.hpp"
#include "recovery/restore_teardown.hpp"
#include "recovery/restore_this_master.hpp"

namespace corvane::recovery {

Status fullNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                       std::string_view supportDir, std::string_view runDir, const DrHooks& hooks) {
  if (config.Nodes.empty()) return Ok();

  // Nothing is torn down until every other master holds its restore directory and lock, has its node
  // archive there and can read the whole archive (the backup itself was checked before this began).
  RemoteDirs remote{ssh, {}};
  for (const std::string& node : config.Nodes) {
    if (node == config.MyIp) continue;
    TRY_STATUS(prepareRemote(ssh, node, backup.nodeArchives.at(node), backup.archive, remote));
  }

  if (Status st = fullCleanAndStop(config, ssh, hooks); !st) {
    const std::string text = fmt::format("fullCleanAndStop failed: {}", st.error().text());
    olog::Log(text);
    return Fail(text);
  }

  // Each master is rebuilt and started before the next one is touched.
  for (const std::string& node : config.Nodes) {
    olog::Out("file to be restored from: " + backup.nodeArchives.at(node) + "\n");
    if (node == config.MyIp) {
      TRY_STATUS(fullLocalRestore(config, node, backup, supportDir, hooks));
      TRY_STATUS(fullLocalStart(config, supportDir, runDir, hooks));
    } else {
      TRY_STATUS(fullRemoteRestore(config, ssh, node, backup, supportDir, remote));
      TRY_STATUS(fullRemoteStart(config, ssh, node, supportDir));
    }
  }
  remote.succeeded = true;
  return Ok();
}

}  // namespace corvane::recovery
