// A master's files in a backup as the restore reads them: its node archive ("backup-<address>-...")
// holding "kubeadm-<address>.tar" and "kubernetes-<address>.tar". What `verify` and the restore both
// check of them before anything relies on them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "recovery/unpacked_backup.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// Unpacks master m's node archive into dir, then its kubeadm archive into dir/kubeadm and its
// kubernetes archive into dir/kubernetes. Fails with "master <m>: <file>: <unpacking error>", naming
// the archive that did not unpack.
Status UnpackMasterArchive(const std::string& m, const std::string& nodeArchive, const std::string& dir);

// The reason given for master m, whose archived pki/ca.crt is not that of master `first`.
std::string ForeignCaReason(const std::string& m, const std::string& first);

// What is checked of one master's unpacked files (dir as UnpackMasterArchive filled it).
using MasterCheck = std::function<Status(const std::string& m, const std::string& dir)>;

// For every master of `masters` in order (each with its node archive in the backup: RequireMasters),
// unpacks its files into MasterDir (UnpackMasterArchive), then runs check on them, when given. Stops at
// the first failure and returns it.
Status UnpackMasters(const UnpackedBackup& backup, const std::vector<std::string>& masters, const MasterCheck& check = {});

// The restore's check of the masters' files: every archived pki/ca.crt, where there is one, is that of
// the first master that has one. Fails with "master <m>: kubernetes-<m>.tar: <ForeignCaReason>". One
// checker per pass over the masters.
MasterCheck OneClusterCa();

}  // namespace corvane::recovery
