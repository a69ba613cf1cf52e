// Backups as the backup scripts leave them, built with the real tar, for the backup and restore tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A snapshot file as the etcd client saves it: pages of 512 bytes, then the SHA-256 of those pages.
std::string ValidSnapshot(int pages = 2);

struct BackupLayout {
  std::vector<std::string> masters;         // one backup-<address>-1.tar each
  std::string without_inner;                // this master's node archive lacks kubernetes-<address>.tar
  std::optional<std::string> snapshot = ValidSnapshot();  // etcd/etcd-snap.db; nullopt: left out
  std::string description = "clusters: []\n";  // the ha.yaml in every master's kubeadm archive
  // Further entries of the restore archive, after the masters' archives and the snapshot, with names
  // stored exactly as given ("../x", "/x" included).
  struct Entry {
    std::string name;
    std::string content;
    std::string symlink;  // when set, a symbolic link to this target instead of a file
  };
  std::vector<Entry> extra;
  // A manifest.json packed last, as the backup writes it (its entries computed from what is packed,
  // extra entries included); false: an archive of an earlier version, without one.
  bool manifest = true;
};

// Writes the node archives and etcd/etcd-snap.db under work, then packs them into archive. Runs tar
// directly (not through the process seam). Returns false when tar failed.
bool MakeRestoreArchive(const std::string& work, const std::string& archive, const BackupLayout& layout);

// What is wrong with a backup MakeCheckedBackup builds; every fault but kSnapshotByte and
// kNodeArchiveChanged is in the second master's files, made before the manifest is computed (so its
// hashes match what is packed).
enum class BackupFault {
  kNone,
  kNoManifest,
  kSnapshotByte,        // a byte of the snapshot flipped after the manifest was written
  kNodeArchiveChanged,  // the second master's node archive grew after the manifest was written
  kTruncatedInner,      // its kubernetes-<address>.tar cut short
  kForeignCA,           // its certificates are another cluster's (consistent among themselves)
  kUnchainedCert,       // its apiserver certificate is signed by another CA than its pki/ca.crt
  kNoEtcdName,          // its kubeadm-<address>.tar lacks etcdname
};

struct CheckedBackup {
  std::string archive;   // <dir>/backup.tar
  std::string snapshot;  // the snapshot's content as packed (before a kSnapshotByte flip)
};

// What the manifest of a checked backup records of the member (etcd::SnapshotFacts in short).
struct RecordedEtcd {
  long long revision = 12, keys = 3, revision_end = 12, keys_end = 3;
};

// A restore archive as the backup makes it, with everything the verification checks: masters
// 198.18.0.2 and 198.18.0.3, each with etcdname and ha.yaml, pki/ (cluster CA, apiserver, etcd CA and
// server certificates of one test PKI) and manifests/etcd.yaml naming `image`; the snapshot (a valid
// one unless given); and manifest.json recording `recorded`, packed last.
CheckedBackup MakeCheckedBackup(const std::string& dir, BackupFault fault, std::optional<std::string> snapshot = {},
                                RecordedEtcd recorded = {},
                                const std::string& image = "registry.local/k8s/etcd-amd64:3.2.24");

// Runs tar with args directly (not through the process seam); true on exit status 0.
bool RealTar(const std::vector<std::string>& args);

// Runs body in a child with a private mount namespace and scratch file systems over /tmp and each of
// dirs, and returns the text body returned; nullopt when the child failed.
std::optional<std::string> RunIsolated(const std::vector<std::string>& dirs, const std::function<std::string()>& body);

// A fresh directory under the real /tmp, removed by the caller.
std::string TempDir();

}  // namespace corvane::testing
