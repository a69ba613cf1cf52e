// Which command words are the user's: the visible ones, offered by shell completion and documented.
// The others ("-k", "etcd", "docker", "kube", "restoreEtcd", "fixEtcdYaml", "down --skip",
// "certs --node-json", "update --plan-node-json") are what one node runs on another; they are never offered and never show progress.
#pragma once

#include <string_view>
#include <vector>

#include "cli/dispatch.hpp"

namespace corvane::cli {

// The visible command words, in the order the usage text and the manual give them; "certs" and "verify",
// last, are in the manual and offered by completion but not in the usage text, which stays as it always
// was.
const std::vector<std::string_view>& VisibleCommandWords();

// True when argv (program name first) runs a visible command word, "down" without "--skip", "certs"
// without "--node-json" or "--node-renew=<step>", and "update"/"upgrade" without "--plan-node-json" (what
// one node runs on another).
// False for no word at all.
bool IsUserCommand(const Words& argv);

}  // namespace corvane::cli
