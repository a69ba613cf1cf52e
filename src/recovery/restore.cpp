#include "recovery/restore.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/backup_manifest.hpp"
#include "recovery/full_restore.hpp"
#include "recovery/health_check.hpp"
#include "recovery/master_archives.hpp"

namespace corvane::recovery {
namespace {

Status logged(Status st) {
  if (!st) olog::Log(st.error().text());
  return st;
}

// The backup checked for the one failed master before its single-node restore touches it.
Status checkOneNode(const std::string& archive, const std::string& failed, const std::string& work) {
  auto nodes = ValidateRestoreArchive(archive, {failed}, ArchivedSnapshot::kUnchecked, work);
  if (!nodes) return Fail(nodes.error());
  return Ok();
}

// The restore goes ahead: what has to come first, when anything does.
Status goingAhead(const std::function<Status()>& before) {
  if (!before) return Ok();
  return logged(before());
}

}  // namespace

Status handleRestore(const std::string& archive, std::string_view runDir, std::string_view supportDir,
                     const config::ClusterConfig& config, const exec::SshConfig& ssh, bool force,
                     const DrHooks& hooks, const std::string& work, const std::function<Status()>& before) {
  // Items joined by single spaces; "Restore " ends in one of its own, so two come before the archive.
  olog::Out(fmt::format("Restore  {} with binary {}\n", archive, paths::kInstalledBinary));
  // Whatever kind of restore follows, the archive must first pass the check its backup had to pass:
  // before the health check, the question or any teardown.
  TRY_ASSIGN(const ArchiveDigest digest, CheckBackupArchive(archive, config.Nodes));
  // Every entry as the backup wrote it (an archive of an earlier version, without a manifest, only warns),
  // from the same read of the archive.
  if (auto manifest = CheckArchiveManifest(archive, digest); !manifest) return Fail(manifest.error());
  // Every master's files unpack as the restore will unpack them, and belong to one cluster (a backup
  // whose manifest was written over a master's files of another cluster passes the check above).
  TRY_STATUS(logged(CheckMasterArchives(archive, config.Nodes, work)));
  if (config.SingleMaster) {
    TRY_STATUS(goingAhead(before));
    TRY_STATUS(logged(fullNodeRestore(config, exec::SshConfig{}, archive, supportDir, runDir, hooks, work)));
  } else if (force) {
    TRY_STATUS(goingAhead(before));
    TRY_STATUS(logged(fullNodeRestore(config, ssh, archive, supportDir, runDir, hooks, work)));
  } else {
    olog::Out("Checking etcd clusters health (this will take a few mins) ...\n");
    auto unhealthy = etcdHealthCheckV2(config, ssh, hooks);
    if (!unhealthy) {
      olog::Log(unhealthy.error().text());
      return Fail(unhealthy.error());
    }
    if (unhealthy->size() == 1) {
      const std::string& failed = unhealthy->front();
      olog::Out(fmt::format("one node failure {}\n", failed));
      TRY_STATUS(logged(checkOneNode(archive, failed, work)));
      TRY_STATUS(goingAhead(before));
      TRY_STATUS(logged(hooks.oneNodeRestore(config, ssh, archive, supportDir, runDir, failed, work)));
    } else {
      olog::Out(unhealthy->empty()
                    ? "[WARNING] All nodes are healthy !!! This will perform a FULL CLUSTER RESTORE\n"
                    : "[WARNING] 2 or more nodes are down, this will perform a FULL CLUSTER RESTORE\n");
      olog::Out(fmt::format("pressing [y] will restore cluster to the state stored in {}\n", archive));
      char answer = 0;
      if (!hooks.in || !hooks.in->get(answer)) {
        const std::string text = hooks.in && hooks.in->eof() ? "EOF" : "read of the answer failed";
        olog::Log(text);
        return Fail(text);
      }
      if (answer != 'y') {
        olog::Out("Restore cancelled!\n");
        return Ok();
      }
      olog::Out("[FULL RESTORE] You entered: 'y'\n");
      TRY_STATUS(goingAhead(before));
      TRY_STATUS(logged(fullNodeRestore(config, ssh, archive, supportDir, runDir, hooks, work)));
    }
  }
  olog::Out("[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!\n");
  return Ok();
}

}  // namespace corvane::recovery
