#include "recovery/dr_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "paths.hpp"
#include "recovery/backup.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/backup_retention.hpp"
#include "recovery/extract_restore.hpp"
#include "recovery/restore.hpp"
#include "recovery/restore_workspace.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

constexpr std::string_view kUsage = "backup/restore <file or storage locations>";

std::unexpected<Error> failLogged(const Error& e) {
  olog::Log(e.text());
  return Fail(e);
}

// A description that is simply not there (as opposed to one that cannot be read or decoded).
bool missingDescription(const Error& e) {
  std::string lower = e.text();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("no such file") != std::string::npos || lower.find("empty file") != std::string::npos;
}

// The location as an absolute path: a relative one is taken from the working directory (logged when
// that cannot be read).
Result<std::string> absoluteLocation(const std::string& location) {
  if (location.starts_with("/")) return location;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return failLogged(Error("getwd: " + ec.message()));
  std::string abs = (cwd / location).lexically_normal().string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

Result<exec::SshConfig> sshFor(const config::ClusterConfig& config) {
  if (config.SingleMaster) return exec::SshConfig{};
  auto made = exec::CreateSSH(config.PrivateKey, config.User);
  if (!made) return failLogged(made.error());
  return std::move(*made);
}

// The restore word, with the restore's own directory `work` (its lock held).
Status restoreCommand(const std::vector<std::string>& words, std::string location, std::string_view runDir,
                      std::string_view supportDir, const DrHooks& hooks, const std::string& work) {
  const std::string haYaml = std::string(runDir) + "ha.yaml";
  auto config = config::ReadHaConfigYaml(haYaml);
  // This node's own archive, when its description had to come from the archive: its files are put
  // back once the restore goes ahead, not before the question.
  std::string ownArchive;
  // The archive unpacked for the description: the restore reads this unpacking, not another.
  std::optional<UnpackedBackup> unpacked;
  if (!config && missingDescription(config.error())) {
    // Nothing of an archive that cannot be whole is unpacked. Which masters it must hold is known only
    // from the description inside it; the restore checks them once the description is read.
    TRY_STATUS(CheckBackupArchive(location, {}));
    TRY_ASSIGN(unpacked, UnpackBackup(location, work, ArchivedSnapshot::kChecked));
    auto own = ownArchiveAddress(*unpacked);
    if (!own) return failLogged(own.error());
    ownArchive = unpacked->nodeArchives.at(*own);
    config = readArchivedDescription(*unpacked, *own);
  }
  if (!config) return failLogged(config.error());

  TRY_ASSIGN(exec::SshConfig ssh, sshFor(*config));

  TRY_ASSIGN(location, absoluteLocation(location));

  const bool force = words.size() >= 3;
  std::function<Status()> before;
  if (!ownArchive.empty()) before = [&] { return extractOwnFiles(supportDir, ownArchive); };
  return handleRestore(location, runDir, supportDir, *config, ssh, force, hooks, work, before, std::move(unpacked));
}

}  // namespace

Status HandleDR(const std::vector<std::string>& words, std::string_view runDir, std::string_view supportDir) {
  return HandleDR(words, runDir, supportDir, ProductDrHooks());
}

Status HandleDR(const std::vector<std::string>& words, std::string_view runDir, std::string_view supportDir,
                const DrHooks& hooks) {
  if (words.size() < 2) return failLogged(Error(std::string(kUsage)));
  olog::Out(fmt::format("args:  {}\n", utils::FormatList(words)));
  const std::string& word = words[0];
  std::string location = words[1];

  struct stat st{};
  if (::stat(location.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(fmt::format("directory or file doesn't exist [stat {}: {}]", location, utils::ErrnoText(ENOENT)));
  }

  if (word == "restore") {
    if (words.size() >= 3 && words[2] != "--force") {
      return failLogged(Error(fmt::format("Invalid extra args {} to restore",
                                          utils::FormatList(std::vector<std::string>(words.begin() + 2, words.end())))));
    }
    // One restore at a time on this node, unpacking into a directory of its own: removed when the
    // restore succeeded (or was cancelled), kept for root only when it failed.
    auto ws = RestoreWorkspace::Open();
    if (!ws) return Fail(ws.error());
    Status st = restoreCommand(words, location, runDir, supportDir, hooks, ws->dir());
    ws->Close(static_cast<bool>(st));
    return st;
  }

  // "--keep=N" after a backup's location: how many verified backups the location keeps (the last such
  // word counts). A number that is not one is refused before anything is read or made.
  std::optional<int> keep;
  for (auto w = words.begin() + 2; word == "backup" && w != words.end(); ++w) {
    auto parsed = ParseKeepWord(*w);
    if (!parsed) return failLogged(parsed.error());
    if (*parsed) keep = *parsed;
  }

  const std::string haYaml = std::string(runDir) + "ha.yaml";
  auto config = config::ReadHaConfigYaml(haYaml);
  if (!config) return failLogged(config.error());

  TRY_ASSIGN(exec::SshConfig ssh, sshFor(*config));

  TRY_ASSIGN(location, absoluteLocation(location));

  if (word == "backup") {
    // "--no-verify" after the location leaves out the trial restore of the verification (the archive's
    // hashes, masters and certificates are still checked); other words after it are ignored as before.
    const bool noTrial = std::find(words.begin() + 2, words.end(), "--no-verify") != words.end();
    return handleBackup(location, supportDir, runDir, *config, ssh, hooks, BackupOptions{.trial = !noTrial, .keep = keep});
  }
  return failLogged(Error(std::string(kUsage)));
}

}  // namespace corvane::recovery
