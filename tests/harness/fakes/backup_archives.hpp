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
};

// Writes the node archives and etcd/etcd-snap.db under work, then packs them into archive. Runs tar
// directly (not through the process seam). Returns false when tar failed.
bool MakeRestoreArchive(const std::string& work, const std::string& archive, const BackupLayout& layout);

// Runs tar with args directly (not through the process seam); true on exit status 0.
bool RealTar(const std::vector<std::string>& args);

// Runs body in a child with a private mount namespace and scratch file systems over /tmp and each of
// dirs, and returns the text body returned; nullopt when the child failed.
std::optional<std::string> RunIsolated(const std::vector<std::string>& dirs, const std::function<std::string()>& body);

// A fresh directory under the real /tmp, removed by the caller.
std::string TempDir();

}  // namespace corvane::testing
