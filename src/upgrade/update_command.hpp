// The "update" / "upgrade" command.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::upgrade {

// Runs the command for the words from the action word on; `in` answers the confirmation question.
// Asks before anything is changed; a "no" ends the process with status 1. One word after the action
// word must be "--registry=<registry>" (otherwise the usage text is printed and the error is
// "Invalid Argument Order. See usage above"); two or more are ignored. On success prints the cluster
// version, the upgrade's progress, "The cluster has been <stem>ed successfully" and the worker
// instructions. Errors: the package and API look-ups', the final upgrade errors as they are, any other
// as "Failed to <word> the cluster, please try again! <error>".
Status handleUpdate(const std::vector<std::string>& words, std::istream& in = std::cin);

}  // namespace corvane::upgrade
