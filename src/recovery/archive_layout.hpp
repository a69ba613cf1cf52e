// The names inside a backup: the restore archive "fulldir-<seconds>.tar" holds one node archive
// "backup-<address>-<seconds>.tar" per master (each holding "kubeadm-<address>.tar" and
// "kubernetes-<address>.tar"), the etcd snapshot and the manifest. Everything that writes or reads
// these names goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::recovery {

// "backup-<address>-<seconds>.tar".
std::string NodeArchiveName(std::string_view address, std::int64_t seconds);

// What a node archive's name says.
struct NodeArchiveId {
  std::string address;
  std::string seconds;  // as written (the restore never reads it as a number)
};

// The address and seconds of a top-level entry named as a node archive: no "/", holding "backup-", its
// second "-"-field the address (as every version of the backup scripts has named it); nullopt otherwise.
std::optional<NodeArchiveId> ParseNodeArchiveName(std::string_view name);

// "kubeadm-<address>.tar" and "kubernetes-<address>.tar", inside a master's node archive.
std::string KubeadmArchiveName(std::string_view address);
std::string KubernetesArchiveName(std::string_view address);

// An entry's name without its leading "./" (however many), as the manifest records it.
std::string PlainEntryName(std::string_view name);

}  // namespace corvane::recovery
