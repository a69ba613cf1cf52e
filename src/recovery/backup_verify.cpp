/*
 * Checks whether a restore archive would restore and reports the outcome as text or JSON.
 * VerifyBackup works from a digest of the archive. It matches the digest against the manifest, or
 * takes the masters from node archive names, then checks the archive. It then unpacks the archive
 * into a scratch directory and checks each master's files and certificate chains through
 * checkMaster. Optionally it restores the snapshot in the etcd image named by the first master and
 * compares the revision and key count with the manifest. Each step that passes appends its name to
 * the report. The first failure is recorded through fail and ends the run. HandleVerify turns the
 * report into printed lines and an exit status.
 */
#include "recovery/backup_verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "x509/x509.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "recovery/archive_layout.hpp"
#include "recovery/backup_check.hpp"
#include "recovery/master_archives.hpp"
#include "recovery/scratch_dir.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

// The masters an archive without a manifest holds: the address field of every node archive in it.
std::vector<std::string> mastersIn(const ArchiveDigest& digest) {
  // seen keeps each address once, and out keeps the order of first appearance: entries for
  // addresses a, b, a yield [a, b].
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const ManifestEntry& e : digest.entries) {
    // Entries whose names ParseNodeArchiveName rejects are skipped.
    const auto id = ParseNodeArchiveName(e.name);
    if (id && seen.insert(id->address).second) out.push_back(id->address);
  }
  return out;
}

// The CA a certificate under pki/ is signed by, relative to the unpacked kubernetes directory.
std::string caOf(const std::string& rel) {
  // Prefixes are tested from most to least specific. Each CA file also maps to itself (pki/ca.crt
  // gives pki/ca.crt), so every CA is checked against itself.
  if (rel.starts_with("pki/etcd/")) return "pki/etcd/ca.crt";
  if (rel.starts_with("pki/front-proxy-")) return "pki/front-proxy-ca.crt";
  return "pki/ca.crt";
}

// One master's files, unpacked under `dir` (UnpackMasters): what the restore reads, then the certificate
// chains. `cluster_ca` is the first master's CA (empty for the first master itself).
Status checkMaster(const std::string& m, const std::string& dir, const std::string& cluster_ca, const std::string& first,
                   std::string* ca_out) {
  // Every failure from here reads "master <m>: <archive name>: <what>", naming the archive the
  // file came from.
  auto bad = [&](const std::string& file, const std::string& what) {
    return Fail(fmt::format("master {}: {}: {}", m, file, what));
  };
  const std::string kubeadm = KubeadmArchiveName(m);
  const std::string kubernetes = KubernetesArchiveName(m);

  // Checks run in a fixed order, and the first missing piece is the one reported.
  auto name = utils::ReadWholeFile(dir + "/kubeadm/etcdname");
  if (!name) return bad(kubeadm, "holds no etcdname");
  // An etcdname holding only whitespace counts as naming no member.
  if (utils::TrimSpace(*name).empty()) return bad(kubeadm, "etcdname names no member");
  if (!fs::is_regular_file(dir + "/kubeadm/ha.yaml")) return bad(kubeadm, "holds no ha.yaml");
  if (!fs::is_regular_file(dir + "/kubernetes/manifests/etcd.yaml")) return bad(kubernetes, "holds no manifests/etcd.yaml");
  auto ca = utils::ReadWholeFile(dir + "/kubernetes/pki/ca.crt");
  if (!ca) return bad(kubernetes, "holds no pki/ca.crt");
  // The CA must parse as a certificate before it is compared with other masters' CAs or used as an
  // issuer.
  if (auto facts = certs::ReadCertificate(*ca); !facts) return bad(kubernetes, "pki/ca.crt: " + facts.error().text());
  // The comparison is on the exact file bytes. The first master, for which cluster_ca is still
  // empty, sets the reference CA.
  if (!cluster_ca.empty() && *ca != cluster_ca) return Fail(ForeignCaReason(m, first));
  *ca_out = *ca;

  // Every certificate (".crt") beneath pki/, in name order, against its CA from the same archive.
  std::vector<std::string> certs;
  // With an error code the walk stops on an iteration error instead of throwing. Certificates
  // collected before the error are still checked.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir + "/kubernetes/pki", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".crt") {
      // Paths are made relative to the kubernetes directory so that caOf can match them:
      // <dir>/kubernetes/pki/etcd/peer.crt becomes pki/etcd/peer.crt.
      certs.push_back(fs::relative(it->path(), dir + "/kubernetes").string());
    }
  }
  // Directory iteration order is unspecified, so sorting makes the same certificate the reported
  // failure on every run.
  std::sort(certs.begin(), certs.end());
  for (const std::string& rel : certs) {
    const std::string ca_rel = caOf(rel);
    auto issuer = utils::ReadWholeFile(dir + "/kubernetes/" + ca_rel);
    // A missing issuer is reported against the certificate that needs it, naming both files.
    if (!issuer) return bad(kubernetes, fmt::format("{}: its CA {} is missing", rel, ca_rel));
    auto pem = utils::ReadWholeFile(dir + "/kubernetes/" + rel);
    if (!pem) return bad(kubernetes, rel + ": unreadable");
    if (Status st = certs::ChainsTo(*pem, *issuer); !st) {
      return bad(kubernetes, fmt::format("{} does not chain to {}: {}", rel, ca_rel, st.error().text()));
    }
  }
  return Ok();
}

// The etcd image named by an archived etcd manifest, read as the live one is (lines holding "name=" and
// "image:").
Result<etcd::ManifestInfo> imageOf(const std::string& manifest) {
  auto text = utils::ReadWholeFile(manifest);
  if (!text) return Fail("unreadable");
  std::vector<std::string> names, images;
  // A substring match anywhere on the line is enough. Every matching line is passed on, and
  // ParseEtcdManifestLines decides which lines name the member and the image.
  for (const std::string& line : utils::Split(*text, "\n")) {
    if (line.find("name=") != std::string::npos) names.push_back(line);
    if (line.find("image:") != std::string::npos) images.push_back(line);
  }
  return etcd::ParseEtcdManifestLines(names, images);
}

// Records the failure and logs it. Every caller returns right after, so a report holds at most one
// failure.
void fail(VerifyReport& r, const std::string& text) {
  r.failure = text;
  olog::Log(text);
}

}  // namespace

// Example: revision 100 with 50 keys, revision_end 105 with 52 keys. Revision 103 matches with any
// key count, revision 100 matches only with 50 keys, and revisions 99 and 106 never match. When
// revision equals revision_end, the test on the next line decides.
bool TrialMatches(const ManifestEtcd& recorded, const etcd::TrialOutcome& got) {
  if (got.revision < recorded.revision || got.revision > recorded.revision_end) return false;
  if (got.revision == recorded.revision) return got.keys == recorded.keys;
  if (got.revision == recorded.revision_end) return got.keys == recorded.keys_end;
  return true;
}

Result<SavedSnapshot> SavedSnapshot::At(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, utils::ErrnoText(errno)));
  return SavedSnapshot{.path = path,
                       .device = st.st_dev,
                       .inode = st.st_ino,
                       .size = st.st_size,
                       .modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool SavedSnapshot::Unchanged() const {
  auto now = At(path);
  // A failed stat, for example when the file was removed, counts as changed.
  return now && now->device == device && now->inode == inode && now->size == size && now->modified_ns == modified_ns;
}

VerifyReport VerifyBackup(const std::string& archive, const VerifyOptions& options) {
  auto digest = DigestArchive(archive);
  // When the archive cannot be read, the report carries only the archive name and the failure.
  if (!digest) {
    VerifyReport r;
    r.archive = archive;
    fail(r, fmt::format("backup {}: {}", archive, digest.error().text()));
    return r;
  }
  return VerifyBackup(archive, *digest, options);
}

VerifyReport VerifyBackup(const std::string& archive, const ArchiveDigest& digest, const VerifyOptions& options) {
  VerifyReport r;
  r.archive = archive;

  std::vector<std::string> masters;
  if (digest.manifest) {
    auto manifest = ParseManifest(*digest.manifest);
    if (!manifest) {
      fail(r, fmt::format("backup {}: {}", archive, manifest.error().text()));
      return r;
    }
    // The manifest is kept in the report only after the digest has matched it.
    if (Status st = MatchManifest(archive, *manifest, digest); !st) {
      fail(r, st.error().text());
      return r;
    }
    masters = manifest->masters;
    r.manifest = std::move(*manifest);
  } else {
    // Drops as many leading characters as the "[WARNING] " label has, then trims. Report warnings
    // are stored without the label, and HandleVerify adds it back when printing.
    r.warnings.push_back(utils::TrimSpace(NoManifestWarning(archive).substr(std::string_view("[WARNING] ").size())));
    masters = mastersIn(digest);
  }
  // "manifest" counts as passed without a manifest too, because a missing manifest only warns.
  r.passed.push_back("manifest");

  if (Status st = CheckBackupArchive(archive, digest, masters); !st) {
    fail(r, st.error().text());
    return r;
  }
  r.passed.push_back("archive");

  const std::string parent = options.scratchParent.empty() ? std::string(paths::kExtractDir) : options.scratchParent;
  // The scratch directory lives until VerifyBackup returns, because the trial restore also unpacks
  // into it and runs in it.
  auto scratch = ScratchDir::Make(parent, "verify-");
  if (!scratch) {
    fail(r, scratch.error().text());
    return r;
  }
  UnpackedBackup backup;
  {
    // The snapshot was checked as the archive was read, and the trial reads it on its own.
    auto unpacked = UnpackBackup(archive, scratch->path() + "/", ArchivedSnapshot::kLeftOut);
    if (!unpacked) {
      fail(r, unpacked.error().text());
      return r;
    }
    backup = std::move(*unpacked);
    if (Status st = RequireMasters(backup, masters, ArchivedSnapshot::kLeftOut); !st) {
      fail(r, st.error().text());
      return r;
    }
    if (Status st = CheckInnerArchives(backup, masters); !st) {
      fail(r, st.error().text());
      return r;
    }
    // Captured by reference by check. It starts empty, so the first master UnpackMasters hands
    // over becomes the reference CA.
    std::string cluster_ca;
    auto check = [&](const std::string& m, const std::string& dir) -> Status {
      std::string ca;
      TRY_STATUS(checkMaster(m, dir, cluster_ca, masters.front(), &ca));
      // Only the first successful call sets the reference; later masters are compared against it
      // inside checkMaster.
      if (cluster_ca.empty()) cluster_ca = ca;
      return Ok();
    };
    if (Status st = UnpackMasters(backup, masters, check); !st) {
      fail(r, st.error().text());
      return r;
    }
  }
  // Both names are recorded together, because masters and certificates are checked in the same
  // per-master callback.
  r.passed.push_back("masters");
  r.passed.push_back("certificates");

  // Without a trial the report ends successful after four checks.
  if (!options.trial) return r;
  const std::string first = masters.empty() ? "" : masters.front();
  // Only used to name the master in trial failures: the manifest's snapshot master, or the first
  // master without a manifest.
  const std::string snapMaster = r.manifest ? r.manifest->etcd.master : first;
  auto image = imageOf(MasterDir(backup, first) + "/kubernetes/manifests/etcd.yaml");
  if (!image) {
    fail(r, fmt::format("master {}: kubernetes-{}.tar: manifests/etcd.yaml names no etcd image: {}", first, first,
                        image.error().text()));
    return r;
  }
  // The image is read first, so a build without a trial restore still reports an archived manifest
  // that names no image.
  if (!options.trialRestore) {
    fail(r, "trial restore: not available in this build");
    return r;
  }
  // The backup's own snapshot when it is still the file the archive's was packed from (the archive
  // matched it entry by entry); else the archive's, unpacked for the trial alone.
  std::string snapshot;
  // The archived snapshot's recorded size is needed to decide whether the saved file may stand in
  // for it.
  const auto archived = std::find_if(digest.entries.begin(), digest.entries.end(),
                                     [](const ManifestEntry& e) { return e.name == kArchivedSnapshot; });
  // The saved file is used only when all four hold: it was given, the archive has a snapshot
  // entry, the sizes agree, and device, inode, size and modification time are unchanged.
  if (options.snapshot && archived != digest.entries.end() && archived->size == options.snapshot->size &&
      options.snapshot->Unchanged()) {
    snapshot = options.snapshot->path;
  } else {
    // The snapshot unpacks into the same scratch directory, which is removed with everything else.
    auto unpacked = UnpackArchivedSnapshot(archive, scratch->path() + "/");
    if (!unpacked) {
      fail(r, unpacked.error().text());
      return r;
    }
    snapshot = *unpacked;
  }
  etcd::TrialRequest req{.image = *image, .snapshot = snapshot, .dir = scratch->path()};
  auto trial = options.trialRestore(req);
  if (!trial) {
    fail(r, fmt::format("master {}: {}: {}", snapMaster, kArchivedSnapshot, trial.error().text()));
    return r;
  }
  r.trial = *trial;
  // Without a manifest there is nothing to compare against, so any restored revision passes with a
  // warning.
  if (r.manifest && !TrialMatches(r.manifest->etcd, *trial)) {
    const ManifestEtcd& e = r.manifest->etcd;
    // Renders as "revision 100 with 50 keys" for a single revision, or as "revisions 100 (50 keys)
    // to 105 (52 keys)" for a range.
    const std::string recorded = e.revision == e.revision_end
                                     ? fmt::format("revision {} with {} keys", e.revision, e.keys)
                                     : fmt::format("revisions {} ({} keys) to {} ({} keys)", e.revision, e.keys,
                                                   e.revision_end, e.keys_end);
    fail(r, fmt::format("master {}: {}: restores to revision {} with {} keys, the manifest says {}", snapMaster,
                        kArchivedSnapshot, trial->revision, trial->keys, recorded));
    return r;
  }
  if (!r.manifest) r.warnings.push_back("the restored revision and key count cannot be compared without a manifest");
  r.passed.push_back("trial restore");
  return r;
}

std::string VerifyReportJson(const VerifyReport& report) {
  // ordered_json keeps insertion order, so the fields appear in the order they are set here.
  nlohmann::ordered_json j;
  j["archive"] = report.archive;
  j["ok"] = report.ok();
  j["failure"] = report.failure;
  j["warnings"] = report.warnings;
  j["passed"] = report.passed;
  // ManifestJson's text is parsed back so the manifest is embedded as an object rather than as a
  // string.
  j["manifest"] = report.manifest ? nlohmann::ordered_json::parse(ManifestJson(*report.manifest)) : nlohmann::ordered_json();
  j["trial"] = report.trial ? nlohmann::ordered_json{{"revision", report.trial->revision}, {"keys", report.trial->keys}}
                            : nlohmann::ordered_json();
  return j.dump(2) + "\n";
}

Result<int> HandleVerify(const std::vector<std::string>& words, const VerifyOptions& options) {
  // JSON mode needs exactly two words with "--json" second: ["a.tar", "--verbose"] and [] both
  // fail with the usage text.
  const bool json = words.size() == 2 && words[1] == "--json";
  if (words.empty() || words.size() > 2 || (words.size() == 2 && !json)) return Fail("verify <archive> [--json]");
  const VerifyReport report = VerifyBackup(words[0], options);
  if (json) {
    olog::Out(VerifyReportJson(report));
    // JSON mode prints nothing else, but a failed verification still yields exit status 1.
    return report.ok() ? 0 : 1;
  }
  // Output order is warnings, then each passed check, then either the error or the success line.
  for (const std::string& w : report.warnings) olog::Out("[WARNING] " + w + "\n");
  for (const std::string& p : report.passed) olog::Out("[INFO] " + p + " ok\n");
  if (!report.ok()) {
    olog::Out("[ERROR] " + report.failure + "\n");
    return 1;
  }
  olog::Out(fmt::format("[SUCCESS] {} would restore\n", report.archive));
  return 0;
}

VerifyOptions ProductVerifyOptions() {
  return VerifyOptions{.trial = true, .trialRestore = etcd::TrialRestore, .scratchParent = std::string(paths::kExtractDir)};
}

}  // namespace corvane::recovery
