// The `addon` command: list the addons of the running cluster's release, deploy or delete one.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::addons {

// The usage text of the command (ends with a line end; printing it adds one more).
extern const std::string addonUsage;

// Runs the command for the words from "addon" on (at least two):
//   addon list                             prints the cluster's version and the addons of its release
//   addon deploy|delete NAME --haconfig=F  install check (prompt read from `in`), render, kubectl apply/delete
//   addon update                           prints "Not Enabled"
//   anything else                          prints the usage and "Invalid addon operation: <word>"
// The last two succeed. Returns the first failure: the cluster client's or version query's, GetRelImage's,
// "Invalid number of args" or "Invalid Argument Order. See usage above" (after the usage text), the
// configuration file's (logged), NewAddon's (after the usage text), or the failing step's.
Status handleAddon(const std::vector<std::string>& words, std::istream& in);
// The same, answering the install prompt from standard input.
Status handleAddon(const std::vector<std::string>& words);

}  // namespace corvane::addons
