// The `up` command: its words, the default single-master description, and the hand-over to HandleMaster.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::lifecycle {

// The words after "up", read in order: "--assume=yes|y" (any case, trimmed), "--lb", "--addons=a,b" (a
// later one replaces the list), and one description file. Errors: "The option --skip has been removed for
// this command(up). Please use --assume=yes instead", "<word> is invalid args" (a second file), "<word>
// file doesn't exist".
struct UpWords {
  std::string configFile;  // empty: none named
  bool assume = false;
  bool loadBalancer = false;
  std::vector<std::string> addons;
};
Result<UpWords> parseUpWords(const std::vector<std::string>& words);

// Without a description file: unless assume, asks whether to go on with a generated single master (a "no"
// ends the process with status 1 and no message); writes the default description to a new
// "single-master-*.yaml" in the temporary directory (kept after the run) and returns its path. Errors:
// "Failed to generate temp file for single master: ..." and "Failed to generate default config for single
// master: ...".
Result<std::string> defaultSingleMasterFile(bool assume);

// The `up` handler: the words, the description, then HandleMaster with the node's fixed directories.
Status handleUp(const std::vector<std::string>& words);

}  // namespace corvane::lifecycle
