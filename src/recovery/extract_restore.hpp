// Recovery of this node's files from a restore archive when its cluster description is gone. The
// description is read from the archive in the restore's own directory first; the node's files are written
// only once the restore goes ahead.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The address of this machine's node archive in the unpacked backup: among its node archives, the first
// in name order whose address is one of this machine's (net::findInterface). Fails with "restore file <archive> doesn't contain this node
// information" (logged).
Result<std::string> ownArchiveAddress(const UnpackedBackup& backup);

// The cluster description the node archive of `address` holds: that archive unpacked into its MasterDir,
// its "kubeadm-<address>.tar" into "kubeadm/" there, and "ha.yaml" read from that (ReadHaConfigYaml).
// Nothing outside the backup's directory is written. Fails with the unpacking or reading error (logged).
Result<config::ClusterConfig> readArchivedDescription(const UnpackedBackup& backup, const std::string& address);

// Puts this node's files back from its archive: prints "extracting file <path>" and runs
// "/bin/sh <supportDir>extract.sh <path>". Fails with the script's error (logged with its output lines).
Status extractOwnFiles(std::string_view supportDir, const std::string& nodeArchive);

}  // namespace corvane::recovery
