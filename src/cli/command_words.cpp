/*
 * Lists the visible command words and decides from argv whether a run is the user's own command.
 * The hidden words are excluded, and so are the node-to-node option forms of down, update/upgrade
 * and certs.
 */
#include "cli/command_words.hpp"

#include <algorithm>

namespace corvane::cli {

const std::vector<std::string_view>& VisibleCommandWords() {
  static const std::vector<std::string_view> words = {"up",     "join",   "dry-run",  "backup", "restore", "image",
                                                      "down",   "update", "upgrade", "registry", "addon", "certs",
                                                      "verify"};
  return words;
}

bool IsUserCommand(const Words& argv) {
  if (argv.size() < 2) return false;
  const auto& visible = VisibleCommandWords();
  if (std::find(visible.begin(), visible.end(), argv[1]) == visible.end()) return false;
  // Only the word directly after the command word is tested, so "down --skip" is excluded but
  // "down x --skip" still counts as the user's.
  if (argv[1] == "down" && argv.size() > 2 && argv[2] == "--skip") return false;
  if ((argv[1] == "update" || argv[1] == "upgrade") && argv.size() > 2 && argv[2] == "--plan-node-json") return false;
  // rfind with position 0 is a prefix test: "--node-renew=etcd" returns false, while a bare
  // "--node-renew" without "=" still counts as the user's.
  return !(argv[1] == "certs" && argv.size() > 2 &&
           (argv[2] == "--node-json" || argv[2].rfind("--node-renew=", 0) == 0));
}

}  // namespace corvane::cli
