#include "recovery/dr_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "recovery/backup.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/extract_restore.hpp"
#include "recovery/restore.hpp"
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

Result<std::string> absoluteLocation(const std::string& location) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("getwd: " + ec.message());
  std::string abs = (cwd / location).lexically_normal().string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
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

  const std::string haYaml = std::string(runDir) + "ha.yaml";
  auto config = config::ReadHaConfigYaml(haYaml);
  if (!config && word == "restore" && missingDescription(config.error())) {
    // Nothing of an archive that cannot be whole reaches the node. Which masters it must hold is known
    // only from the description inside it; the restore checks them once the description is back.
    TRY_STATUS(CheckBackupArchive(location, {}));
    if (Status st = extractRestore(supportDir, location, std::string(paths::kExtractDir)); !st) return failLogged(st.error());
    config = config::ReadHaConfigYaml(haYaml);
  }
  if (!config) return failLogged(config.error());

  exec::SshConfig ssh;
  if (!config->SingleMaster) {
    auto made = exec::CreateSSH(config->PrivateKey, config->User);
    if (!made) return failLogged(made.error());
    ssh = std::move(*made);
  }

  if (!location.starts_with("/")) {
    auto abs = absoluteLocation(location);
    if (!abs) return failLogged(abs.error());
    location = *abs;
  }

  if (word == "backup") return handleBackup(location, supportDir, runDir, *config, ssh, hooks);
  if (word == "restore") {
    if (words.size() >= 3 && words[2] != "--force") {
      return failLogged(Error(fmt::format("Invalid extra args {} to restore",
                                          utils::FormatList(std::vector<std::string>(words.begin() + 2, words.end())))));
    }
    const bool force = words.size() >= 3;
    return handleRestore(location, runDir, supportDir, *config, ssh, force, hooks);
  }
  return failLogged(Error(std::string(kUsage)));
}

}  // namespace corvane::recovery
