/*
 * Turns the words after "up" into a MasterSetup and runs it. parseUpWords collects the options and
 * at most one existing description file. defaultSingleMasterFile generates a description only when
 * no file was named. handleUp runs these in that order and passes the result, with the node
 * layout's directories, to HandleMaster. The first Fail along the way is returned and ends the
 * command.
 */
#include "lifecycle/up_command.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/default_config.hpp"
#include "lifecycle/master_setup.hpp"
#include "config/node_layout.hpp"
#include "paths.hpp"
#include "util/exit.hpp"
#include "util/files.hpp"
#include "util/prompt.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {

Result<UpWords> parseUpWords(const std::vector<std::string>& words) {
  UpWords up;
  for (const std::string& word : words) {
    // A word that starts with "--assume" but has no "=" is not taken as an option: it falls
    // through to the file branch below. Any value other than yes or y leaves assume as it was, so
    // "--assume=yes --assume=no" stays true.
    if (word.starts_with("--assume") && word.find("--assume=") != std::string::npos) {
      // 9 is the length of "--assume=", so "--assume= YES " gives "yes".
      std::string value = utils::ToLower(utils::TrimSpace(word.substr(word.find("--assume=") + 9)));
      if (value == "yes" || value == "y") up.assume = true;
    } else if (word.starts_with("--skip")) {
      return Fail("The option --skip has been removed for this command(up). Please use --assume=yes instead");
    } else if (word == "--lb") {
      up.loadBalancer = true;
    } else if (word.starts_with("--addons") && word.find("--addons=") != std::string::npos) {
      // 9 is the length of "--addons=": "--addons=dns,metrics" gives {"dns", "metrics"}.
      up.addons = utils::Split(word.substr(word.find("--addons=") + 9), ",");
    } else {
      if (!up.configFile.empty()) return Fail(fmt::format("{} is invalid args", word));
      struct stat st {};
      // Only existence is checked here, so a directory passes too.
      if (::stat(word.c_str(), &st) != 0) return Fail(fmt::format("{} file doesn't exist", word));
      up.configFile = word;
    }
  }
  return up;
}

Result<std::string> defaultSingleMasterFile(bool assume) {
  if (!assume &&
      !utils::AskForConfirmation("[WARNING] You are trying to create a single master without specifying a config "
                                 "file.\n[WARNING] Config file for the single master will be auto-generated with "
                                 "default values. \n[PROMPT] Do you want to continue?")) {
    utils::Exit(1);
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::string path = (dir / "single-master-XXXXXX.yaml").string();
  // The suffix length 5 keeps ".yaml" fixed while the six X's are replaced. The file is created
  // exclusively, so two runs never share a path.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return Fail(fmt::format("Failed to generate temp file for single master: {}", utils::ErrnoText(errno)));
  ::close(fd);
  if (Status written = config::WriteDefaultConfig(path); !written) {
    return Fail(fmt::format("Failed to generate default config for single master: {}", written.error().text()));
  }
  return path;
}

Status handleUp(const std::vector<std::string>& words) {
  TRY_ASSIGN(UpWords up, parseUpWords(words));
  if (up.configFile.empty()) {
    TRY_ASSIGN(up.configFile, defaultSingleMasterFile(up.assume));
  }
  // A default-constructed layout supplies the node's fixed directories; nothing here overrides
  // them.
  const config::NodeLayout node;
  return HandleMaster(MasterSetup{.configFile = up.configFile,
                                  .outDir = node.renderDir,
                                  .runDir = node.runDir,
                                  .supportDir = node.supportDir,
                                  .assume = up.assume,
                                  .loadBalancer = up.loadBalancer,
                                  .addons = up.addons});
}

}  // namespace corvane::lifecycle
