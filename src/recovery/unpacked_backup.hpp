// A restore archive unpacked once for the command that reads it: the whole archive written into the
// command's own directory, and where each master's node archive and the etcd snapshot then lie. The
// checks and the restore flows all read this one unpacking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::recovery {

// What an unpacking does with the archive's snapshot.
enum class ArchivedSnapshot {
  kChecked,    // unpacked, and then it must be there and pass its integrity check (RequireMasters)
  kUnchecked,  // unpacked like any other entry
  kLeftOut,    // not written (the caller has checked it, and reads it from elsewhere or not at all)
};

struct UnpackedBackup {
  std::string archive;   // the restore archive, as named in messages
  std::string dir;       // where it was unpacked, ending in "/"
  std::string snapshot;  // "<dir>etcd/etcd-snap.db" when this unpacking wrote it, else empty
  // Every node archive this unpacking wrote, by the address its name gives: "<dir><name>" (the first in
  // name order when an address has more than one).
  std::map<std::string, std::string> nodeArchives;
};

// Where master m's files are unpacked beside the archive's ("<dir>master-<m>", holding kubeadm/ and
// kubernetes/ once UnpackMasters has run).
std::string MasterDir(const UnpackedBackup& backup, const std::string& m);

// Unpacks the whole archive into dir (once; never beside the archive, where an entry could stand in for
// another backup; a dir inside the fixed extraction directory only through that directory) and notes,
// among the files this unpacking wrote (never a leftover of an earlier one), the node archives and the
// snapshot. Fails, logged, with "untar <archive> to <dir> failed: <text>".
Result<UnpackedBackup> UnpackBackup(const std::string& archive, const std::string& dir, ArchivedSnapshot snapshot);

// Every master of `masters` has its node archive in the unpacked backup, and, with
// ArchivedSnapshot::kChecked, the snapshot is there and passes its integrity check. Fails, logged, with
// "restore file of this node <address> is not found in <archive>", "restore file <archive> holds no etcd
// snapshot etcd/etcd-snap.db" or the snapshot's integrity error.
Status RequireMasters(const UnpackedBackup& backup, const std::vector<std::string>& masters, ArchivedSnapshot snapshot);

// Every master's node archive holds "kubeadm-<address>.tar" and "kubernetes-<address>.tar" (its names
// read, nothing written). Fails, logged, with "untar <node archive> to <dir> failed: <text>" for one
// that cannot be read, or "restore file <node archive> holds no <inner archive>".
Status CheckInnerArchives(const UnpackedBackup& backup, const std::vector<std::string>& masters);

}  // namespace corvane::recovery
