// Recovery of this node's files from a restore archive when its cluster description is gone. The
// description is read from the archive in the restore's own directory first; the node's files are written
// only once the restore goes ahead.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Unpacks archive into dir (extractOnly) and, among the files this unpacking wrote (never a leftover of an
// earlier one), returns the path of the first in name order whose name holds "backup-" and whose second
// "-"-field is an address of this machine (net::findInterface). Fails with extractOnly's error or
// "restore file <archive> doesn't contain this node information" (logged).
Result<std::string> unpackOwnArchive(const std::string& archive, const std::string& dir);

// The cluster description this node's archive holds: the archive unpacked into "<dir>own/", its
// "kubeadm-<address>.tar" into "<dir>own/run/", and "ha.yaml" read from there (ReadHaConfigYaml). Nothing
// outside dir is written. Fails with the unpacking or reading error (logged).
Result<config::ClusterConfig> readArchivedDescription(const std::string& nodeArchive, const std::string& dir);

// Puts this node's files back from its archive: prints "extracting file <path>" and runs
// "/bin/sh <supportDir>extract.sh <path>". Fails with the script's error (logged with its output lines).
Status extractOwnFiles(std::string_view supportDir, const std::string& nodeArchive);

}  // namespace corvane::recovery
