// `corvane verify ARCHIVE`: whether a restore archive would restore. The backup runs the same checks as
// its last step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recovery/etcd_trial.hpp"
#include "recovery/backup_manifest.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

using TrialFn = std::function<Result<etcd::TrialOutcome>(const etcd::TrialRequest&)>;

// The file a backup saved its snapshot to, as it stood once saved. Such a file is only ever replaced
// (written aside and renamed into place), never written in place: while its device, inode, size and
// modification time are the ones recorded, it holds what was saved.
struct SavedSnapshot {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  // The file at path as it stands now. Fails with "stat <path>: <text>".
  static Result<SavedSnapshot> At(const std::string& path);
  // Whether the file at path is still the one recorded.
  bool Unchanged() const;
};

struct VerifyOptions {
  bool trial = true;      // restore the snapshot for real (backup --no-verify: false)
  TrialFn trialRestore;   // how (etcd::TrialRestore; tests give a fake)
  std::string scratchParent;  // where the scratch directory "verify-XXXXXX" is made (the extraction directory)
  // The backup's own snapshot, the file the archive's was packed from: the trial restore reads it where
  // it is (read-only) as long as it is unchanged and of the archived snapshot's size; otherwise, and
  // without one, the archive's snapshot is unpacked into the scratch directory for the trial.
  std::optional<SavedSnapshot> snapshot;
};

struct VerifyReport {
  std::string archive;
  std::vector<std::string> passed;    // the checks passed, in order
  std::vector<std::string> warnings;  // lines without the "[WARNING] " label
  std::optional<BackupManifest> manifest;
  std::optional<etcd::TrialOutcome> trial;
  std::string failure;  // the first reason it would not restore; empty when it would
  bool ok() const { return failure.empty(); }
};

// Checks, stopping at the first failure, all of the archive's content read once (DigestArchive):
// 1. "manifest": the archive against its manifest (CheckArchiveManifest; an archive without one only
//    warns, and then every node archive in it counts as a master);
// 2. "archive": one node archive per master and a sound snapshot (CheckBackupArchive);
// 3. "masters": in a private scratch directory, each master's node archive holds what the restore reads
//    (UnpackBackup, the snapshot left out; RequireMasters; CheckInnerArchives), its inner archives
//    unpack (UnpackMasters), "etcdname" names a
//    member, "ha.yaml", "pki/ca.crt" and "manifests/etcd.yaml" are there, and every master has the same CA;
// 4. "certificates": every certificate under pki/ chains to its CA in the same archive (front-proxy-*
//    to pki/front-proxy-ca.crt, pki/etcd/* to pki/etcd/ca.crt, the others to pki/ca.crt);
// 5. "trial restore" (options.trial): the snapshot (options.snapshot while it can be used, else the
//    archive's, unpacked alone) restored and served in the etcd image named by the first master's
//    archived manifests/etcd.yaml, its revision and key count compared with the manifest's.
// Failures name the master and the file: "master <address>: <file>: <what>". The scratch directory is
// removed whatever happens.
VerifyReport VerifyBackup(const std::string& archive, const VerifyOptions& options);
// The same on a pass already made over the archive (as CheckBackupArchive returns it).
VerifyReport VerifyBackup(const std::string& archive, const ArchiveDigest& digest, const VerifyOptions& options);

// Whether a trial restore's revision and key count are those the manifest recorded: the revision lies
// between the manifest's revision and revision_end, and the key count is the one recorded for that
// revision (at either end; between them the member's own count is not known, and only the revision is
// checked).
bool TrialMatches(const ManifestEtcd& recorded, const etcd::TrialOutcome& got);

// The report as one JSON object: {"archive", "ok", "failure", "warnings", "passed", "manifest" (as in
// the archive, or null), "trial" ({"revision", "keys"} or null)}, ending in a line end.
std::string VerifyReportJson(const VerifyReport& report);

// The verify command, given the words after "verify": ARCHIVE and optionally "--json". Prints each
// warning and "[INFO] <check> ok" per check passed, then "[SUCCESS] <archive> would restore"; with
// --json prints only VerifyReportJson. Returns the exit status: 0 when the archive would restore, 1
// otherwise (without --json the first reason is then printed as "[ERROR] <reason>"). Fails with
// "verify <archive> [--json]" for other words.
Result<int> HandleVerify(const std::vector<std::string>& words, const VerifyOptions& options);

// The product's options: the real trial restore and the extraction directory.
VerifyOptions ProductVerifyOptions();

}  // namespace corvane::recovery
