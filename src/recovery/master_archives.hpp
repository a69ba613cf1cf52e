// A master's files in a backup as the restore reads them: its node archive ("backup-<address>-...")
// holding "kubeadm-<address>.tar" and "kubernetes-<address>.tar". What `verify` and the restore both
// check of them before anything relies on them.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::recovery {

// Unpacks master m's node archive into dir, then its kubeadm archive into dir/kubeadm and its
// kubernetes archive into dir/kubernetes. Fails with "master <m>: <file>: <unpacking error>", naming
// the archive that did not unpack.
Status UnpackMasterArchive(const std::string& m, const std::string& nodeArchive, const std::string& dir);

// The reason given for master m, whose archived pki/ca.crt is not that of master `first`.
std::string ForeignCaReason(const std::string& m, const std::string& first);

// What the restore checks of every master's files before it tears anything down, beyond the archive's
// entries (the manifest) and its layout (CheckBackupArchive): each master's node archive, copied out of
// the whole-backup archive (nothing else of it is written), unpacks with its two inner archives, and
// every master's archived pki/ca.crt, where there is one, is the first master's. Works in a private
// directory under scratchParent that is removed whatever happens. Masters without a node archive in
// the backup are passed over (CheckBackupArchive names them). Fails with UnpackMasterArchive's error,
// "master <m>: kubernetes-<m>.tar: <ForeignCaReason>", or the archive reader's error.
Status CheckMasterArchives(const std::string& archive, const std::vector<std::string>& masters,
                           const std::string& scratchParent);

}  // namespace corvane::recovery
