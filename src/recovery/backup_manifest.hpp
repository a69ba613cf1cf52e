// The manifest a backup writes, last, into its restore archive: what every entry must be (size and
// SHA-256) and what the etcd member said about its database when the snapshot was taken. A restore checks
// the archive against it before anything is torn down; `verify` checks it too, and compares the
// snapshot's trial restore with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::recovery {

// The manifest's name in the restore archive (top level) and in the backup directory before packing.
inline constexpr std::string_view kManifestName = "manifest.json";
// The snapshot's place inside a restore archive.
inline constexpr std::string_view kArchivedSnapshot = "etcd/etcd-snap.db";

struct ManifestEntry {
  std::string name;  // as stored in the archive, without a leading "./"
  std::int64_t size = 0;
  std::string sha256;  // lowercase hexadecimal
};

struct ManifestMember {
  std::string id;  // hexadecimal
  std::string name;
  std::vector<std::string> peer_urls;
};

// The live member's answers around the snapshot (see etcd::SnapshotFacts).
struct ManifestEtcd {
  std::string master;  // the master whose member was saved
  std::int64_t revision = 0;
  std::int64_t keys = 0;
  std::int64_t revision_end = 0;
  std::int64_t keys_end = 0;
  std::string cluster_id;  // hexadecimal
  std::vector<ManifestMember> members;
};

struct BackupManifest {
  int format = 1;
  std::string created;  // UTC, "2027-01-15T10:00:00Z"
  std::string release;  // the cluster's Kubernetes release (ImageVersion)
  std::string tool;     // the version of corvane that made the backup
  std::vector<std::string> masters;
  std::vector<ManifestEntry> entries;  // every regular file of the archive but the manifest itself
  ManifestEtcd etcd;
};

// The manifest as JSON text (one object, keys as the man page lists them), ending in a line end.
std::string ManifestJson(const BackupManifest& m);
// Reads the manifest. Fails with "manifest.json: <reason>" for text that is not a manifest of a known
// format.
Result<BackupManifest> ParseManifest(std::string_view text);

// Size and SHA-256 of a file, recorded under name. Fails with "open <path>: <text>" or "read <path>:
// <text>".
Result<ManifestEntry> HashFile(const std::string& path, const std::string& name);

// What one pass over a restore archive gives: every regular file (not the manifest) with its size and
// SHA-256, in archive order, the manifest's text when the archive holds one, and whether it holds the
// snapshot kArchivedSnapshot as a regular file, with the outcome of the snapshot's integrity check
// ("etcd snapshot <archive>:etcd/etcd-snap.db ..."), made as its content went by.
struct ArchiveDigest {
  std::vector<ManifestEntry> entries;
  std::optional<std::string> manifest;
  bool snapshot = false;
  Status snapshotCheck = Ok();
};
// Reads the archive once, front to back, without unpacking it: the one pass that the checks of a backup
// archive (CheckBackupArchive, MatchManifest, VerifyBackup) share. Fails with the reader's error as "tar
// error: <text>" (a truncated or damaged archive) or the open error.
Result<ArchiveDigest> DigestArchive(const std::string& archive);

// The master an entry of the restore archive belongs to: the address of a node archive
// ("backup-<address>-..."), the manifest's snapshot master for anything else.
std::string MasterOfEntry(const BackupManifest& m, const std::string& name);

// Compares the archive's entries with the manifest. Fails with the first difference, as "backup
// <archive> does not match its manifest: master <address>, file <name>: <what>", <what> being "SHA-256
// differs", "<n> bytes, the manifest says <m>", "missing from the archive" or "not in the manifest".
Status MatchManifest(const std::string& archive, const BackupManifest& m, const ArchiveDigest& digest);

// The restore's check: reads the archive (DigestArchive), and, when it holds a manifest, parses it and
// matches it (MatchManifest); returns the manifest. An archive without one (made by an earlier version)
// passes with nullopt after printing kNoManifestWarning's line. Every failure is logged.
Result<std::optional<BackupManifest>> CheckArchiveManifest(const std::string& archive);
// The same on a pass already made over the archive.
Result<std::optional<BackupManifest>> CheckArchiveManifest(const std::string& archive, const ArchiveDigest& digest);

// "[WARNING] backup <archive> has no manifest.json (made by an earlier version): its entries cannot be
// checked against one\n".
std::string NoManifestWarning(const std::string& archive);

}  // namespace corvane::recovery
