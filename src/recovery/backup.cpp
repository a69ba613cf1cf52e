#include "recovery/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "clients/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/etcd_clusters_file.hpp"
#include "recovery/restore_settings.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

constexpr mode_t kPrivateDir = 0700;

// Makes the missing parents of path (not path itself) with mode 0700.
Status makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", part, utils::ErrnoText(errno)));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> makeBackupDir(const std::string& location) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
  const std::string base = fmt::format("{}/fulldir-{}", location, seconds);
  TRY_STATUS(makeParents(base));
  for (int n = 0;; ++n) {
    const std::string dir = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (::mkdir(dir.c_str(), kPrivateDir) == 0) return dir;
    if (errno != EEXIST) return Fail(fmt::format("mkdir {}: {}", dir, utils::ErrnoText(errno)));
  }
}

Status handleBackup(const std::string& location, std::string_view supportDir, std::string_view runDir,
                    const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks) {
  // Two items, "Backup " and the location, joined by one space: two spaces in all.
  olog::Out(fmt::format("Backup  {}\n", location));
  auto api = hooks.newEtcdAPI();
  if (!api) {
    olog::Log(api.error().text());
    return Fail(api.error());
  }
  TRY_STATUS(hooks.checkSanity(config));
  TRY_STATUS(createEtcdClustersFile(*api, config, ssh, runDir));

  auto dir = makeBackupDir(location);
  if (!dir) {
    olog::Log(dir.error().text());
    return Fail(dir.error());
  }

  const std::string backupScript = std::string(supportDir) + "backup.sh";
  for (const std::string& node : config.Nodes) {
    olog::Out(fmt::format("Performing backup on {}\n", node));
    if (node == config.MyIp) {
      exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {backupScript, *dir});
      if (!r.ok()) {
        olog::Log(fmt::format("local backup.sh failed {}", errorText(r.error)));
        olog::Out(fmt::format("{} {}\n", utils::FormatList(r.out), utils::FormatList(r.err)));
        return Fail(*r.error);
      }
      continue;
    }
    exec::RemoteOutput r =
        exec::RemoteExecV2(ssh, node + ":22", utils::ShellWord(backupScript) + " " + utils::ShellWord(*dir));
    if (r.error) {
      olog::Log(fmt::format("Backup operation failed at node {} {}", node, errorText(r.error)));
      olog::Out(fmt::format("{} {}\n", r.Stdout, r.Stderr));
      olog::Out(fmt::format("Backup operation failed at node {}\n", node));
      return Fail(*r.error);
    }
  }

  if (Status st = api->EtcdSnapshot(std::string(kBackupSnapshot)); !st) {
    olog::Log(st.error().text());
    return st;
  }

  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {std::string(supportDir) + "etcd-backup.sh", *dir});
  if (!r.ok()) {
    olog::Log(fmt::format("etcd-backup.sh error: [{}] [{}] [{}]", utils::FormatList(r.out), utils::FormatList(r.err),
                          errorText(r.error)));
    return Fail(*r.error);
  }
  olog::Out(utils::FormatList(r.out) + "\n");

  // The backup counts as made only when the restore archive holds every master and a sound snapshot;
  // only then does the archive get its name. A refused one stays under the script's temporary name.
  const std::string archive = *dir + ".tar";
  const std::string packed = archive + ".part";
  TRY_STATUS(CheckBackupArchive(packed, config.Nodes));
  if (::rename(packed.c_str(), archive.c_str()) != 0) {
    const std::string text = fmt::format("rename {} {}: {}", packed, archive, utils::ErrnoText(errno));
    olog::Log(text);
    return Fail(text);
  }
  return Ok();
}

}  // namespace corvane::recovery
