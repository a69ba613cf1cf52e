#include "recovery/restore.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/full_restore.hpp"
#include "recovery/health_check.hpp"
#include "recovery/restore_check.hpp"

namespace corvane::recovery {
namespace {

Status logged(Status st) {
  if (!st) olog::Log(st.error().text());
  return st;
}

// The restore goes ahead: what has to come first, when anything does.
Status goingAhead(const std::function<Status()>& before) {
  if (!before) return Ok();
  return logged(before());
}

}  // namespace

Status handleRestore(const std::string& archive, std::string_view runDir, std::string_view supportDir,
                     const config::ClusterConfig& config, const exec::SshConfig& ssh, bool force,
                     const DrHooks& hooks, const std::string& work, const std::function<Status()>& before,
                     std::optional<UnpackedBackup> unpacked) {
  // Items joined by single spaces; "Restore " ends in one of its own, so two come before the archive.
  olog::Out(fmt::format("Restore  {} with binary {}\n", archive, paths::kInstalledBinary));
  // Whatever kind of restore follows, the archive must first pass the check its backup had to pass:
  // before the health check, the question or any teardown.
  // It is unpacked once, here, and every step after reads that unpacking.
  TRY_ASSIGN(const UnpackedBackup backup, CheckRestoreBackup(archive, config.Nodes, work, std::move(unpacked)));
  if (config.SingleMaster) {
    TRY_STATUS(goingAhead(before));
    TRY_STATUS(logged(fullNodeRestore(config, exec::SshConfig{}, backup, supportDir, runDir, hooks)));
  } else if (force) {
    TRY_STATUS(goingAhead(before));
    TRY_STATUS(logged(fullNodeRestore(config, ssh, backup, supportDir, runDir, hooks)));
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
      TRY_STATUS(goingAhead(before));
      TRY_STATUS(logged(hooks.oneNodeRestore(config, ssh, backup, supportDir, runDir, failed)));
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
      TRY_STATUS(logged(fullNodeRestore(config, ssh, backup, supportDir, runDir, hooks)));
    }
  }
  olog::Out("[COMPLETED] Restore completed, cluster(s) may take a few minutes to get backup!\n");
  return Ok();
}

}  // namespace corvane::recovery
