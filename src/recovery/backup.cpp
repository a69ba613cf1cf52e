#include "recovery/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "x509/x509.hpp"
#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/backup_manifest.hpp"
#include "recovery/backup_retention.hpp"
#include "recovery/backup_verify.hpp"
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

Status writeBackupManifest(const std::string& dir, const config::ClusterConfig& config,
                           const etcd::SnapshotFacts& facts) {
  BackupManifest m;
  m.created = certs::IsoUtc(utils::Now());
  m.release = config.ImageVersion;
  m.tool = CORVANE_VERSION;
  m.masters = config.Nodes;
  // What etcd-backup.sh packs: every "backup-*.tar" of the directory, then the snapshot.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with("backup-") && name.ends_with(".tar")) names.push_back(name);
  }
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TRY_ASSIGN(ManifestEntry entry, HashFile(dir + "/" + name, name));
    m.entries.push_back(std::move(entry));
  }
  // The snapshot is not read again: its save hashed it as it wrote it.
  m.entries.push_back({std::string(kArchivedSnapshot), facts.file.size, facts.file.sha256});
  m.etcd.master = config.MyIp;
  m.etcd.revision = facts.revision;
  m.etcd.keys = facts.keys;
  m.etcd.revision_end = facts.revision_end;
  m.etcd.keys_end = facts.keys_end;
  m.etcd.cluster_id = fmt::format("{:x}", facts.cluster_id);
  for (const etcd::EtcdMember& member : facts.members) {
    m.etcd.members.push_back({fmt::format("{:x}", member.id), member.name, member.peer_urls});
  }
  const std::string path = dir + "/" + std::string(kManifestName);
  const std::string text = ManifestJson(m);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  if (::close(fd) != 0 || !written) return Fail(fmt::format("write {}: {}", path, utils::ErrnoText(written ? errno : err)));
  return Ok();
}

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
                    const config::ClusterConfig& config, const exec::SshConfig& ssh, const DrHooks& hooks,
                    const BackupOptions& options) {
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
      exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {backupScript, *dir, config.MyIp});
      if (!r.ok()) {
        olog::Log(fmt::format("local backup.sh failed {}", errorText(r.error)));
        olog::Out(fmt::format("{} {}\n", utils::FormatList(r.out), utils::FormatList(r.err)));
        return Fail(*r.error);
      }
      continue;
    }
    // The script is told which node it backs up: the address that master is listed (and reached) by.
    exec::RemoteOutput r = exec::RemoteExecV2(
        ssh, node + ":22",
        utils::ShellWord(backupScript) + " " + utils::ShellWord(*dir) + " " + utils::ShellWord(node));
    if (r.error) {
      olog::Log(fmt::format("Backup operation failed at node {} {}", node, errorText(r.error)));
      olog::Out(fmt::format("{} {}\n", r.Stdout, r.Stderr));
      olog::Out(fmt::format("Backup operation failed at node {}\n", node));
      return Fail(*r.error);
    }
  }

  auto facts = api->EtcdSnapshotWithFacts(std::string(kBackupSnapshot));
  if (!facts) return Fail(facts.error());
  // The file as saved: while it stays so, the verification's trial restore reads it where it is rather
  // than a copy unpacked from the archive (without it, that copy is made).
  auto saved = SavedSnapshot::At(std::string(kBackupSnapshot));
  if (Status st = writeBackupManifest(*dir, config, *facts); !st) {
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
  // One read of the archive serves the check and the whole verification.
  TRY_ASSIGN(const ArchiveDigest digest, CheckBackupArchive(packed, config.Nodes));
  const VerifyReport verified =
      VerifyBackup(packed, digest,
                   VerifyOptions{.trial = options.trial,
                                 .trialRestore = hooks.trialRestore,
                                 .scratchParent = {},
                                 .snapshot = saved ? std::optional<SavedSnapshot>(*saved) : std::nullopt});
  for (const std::string& w : verified.warnings) olog::Out("[WARNING] " + w + "\n");
  if (!verified.ok()) return Fail(verified.failure);
  olog::Out(fmt::format("[INFO] backup verified: {}\n", utils::FormatList(verified.passed)));
  // Only an archive that passed the whole verification, trial restore included, is recorded as
  // verified; the record is written before the archive gets its name, so a named archive never lacks
  // the record it earned.
  const std::string record = archive + std::string(kVerifiedSuffix);
  if (options.trial) {
    struct stat st{};
    Status recorded = ::stat(packed.c_str(), &st) == 0
                          ? WriteVerifiedRecord(archive, st.st_size, verified.passed)
                          : Fail(fmt::format("stat {}: {}", packed, utils::ErrnoText(errno)));
    if (!recorded) {
      olog::Log(recorded.error().text());
      return recorded;
    }
  }
  if (::rename(packed.c_str(), archive.c_str()) != 0) {
    const std::string text = fmt::format("rename {} {}: {}", packed, archive, utils::ErrnoText(errno));
    if (options.trial) ::unlink(record.c_str());
    olog::Log(text);
    return Fail(text);
  }
  if (!options.keep) return Ok();
  if (!options.trial) {
    olog::Out(fmt::format("[WARNING] {}{}: a backup made with --no-verify removes no older backup\n", kKeepOption,
                          *options.keep));
    return Ok();
  }
  auto removed = PruneBackups(location, *options.keep, archive);
  if (!removed) return Fail(removed.error());
  return Ok();
}

}  // namespace corvane::recovery
