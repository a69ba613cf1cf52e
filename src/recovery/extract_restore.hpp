// Recovery of this node's files from a restore archive when its cluster description is gone.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::recovery {

// Unpacks archive into extractDir (extractOnly) and, among the files this unpacking wrote (never a
// leftover of an earlier one), takes the first in name order whose name holds "backup-" and whose second
// "-"-field is an address of this machine (net::findInterface); prints "extracting file <path>" and runs
// "/bin/sh <supportDir>extract.sh <path>". Fails with extractOnly's error, the script's error (logged
// with its output lines), or "restore file <archive> doesn't contain this node information" (logged).
Status extractRestore(std::string_view supportDir, const std::string& archive, const std::string& extractDir);

}  // namespace corvane::recovery
