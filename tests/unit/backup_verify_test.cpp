// Whether a backup would restore: its manifest, each master's files and certificates, and the trial
// restore's revision and key count, on archives built with the real tar (the trial itself is a fake here;
// tests/integration/backup_verify_test.cpp runs it in a real engine).
#include "recovery/backup_verify.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/test_pki.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;
// The two master addresses used in the expected failure texts and in the manifest's master list,
// in that order, as the manifest test and the JSON report check.
constexpr const char* kFirst = "198.18.0.2";
constexpr const char* kSecond = "198.18.0.3";

// Each test gets its own temporary directory for the fake backups and a scratch parent for
// verification, with console and log output captured so that printed and logged lines can be
// compared.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With colour off, the captured console text is plain, so the command test can compare the
    // "[INFO]", "[SUCCESS]" and "[ERROR]" lines as literal strings.
    olog::SetColor(false);
    dir_ = testing::TempDir();
    // If the directory were empty, scratch_ would become "/scratch" and TearDown would remove "";
    // the assertion stops the test before either can happen.
    ASSERT_FALSE(dir_.empty());
    // The scratch parent is only named, never created here; ScratchEmpty treats a missing
    // directory as empty, so tests can check that verification leaves nothing behind whether or
    // not it made the directory.
    scratch_ = dir_ + "/scratch";
  }
  // Removes the archives and the scratch directory so the next test starts with neither.
  void TearDown() override { fs::remove_all(dir_); }

  // Options whose trial restore is a fake answering `outcome` and recording what it was given.
  VerifyOptions Options(Result<etcd::TrialOutcome> outcome, bool trial = true) {
    // The fake captures `outcome` by value, so every call returns the same answer; with `trial`
    // false, tests expect it never to be called, and trials_ stays empty.
    return VerifyOptions{
        .trial = trial,
        .trialRestore =
            [this, outcome](const etcd::TrialRequest& req) -> Result<etcd::TrialOutcome> {
              // The three image fields are joined with no separator, so the expected
              // "registry.local/k8s/etcd-amd64:3.2.24" shows that the archived fields carry their
              // own slash and colon.
              trials_.push_back(req.image.imageRepo + req.image.image + req.image.imageVersion);
              // The bytes are read during the call because the scratch copy is gone once
              // VerifyBackup returns, as the ScratchEmpty checks require.
              snapshots_.push_back(testing::Slurp(req.snapshot));
              // Where the snapshot was read from, and whether the scratch directory held a copy of it.
              read_from_.push_back(req.snapshot.starts_with(req.dir + "/") ? "scratch" : req.snapshot);
              // This is true when the snapshot was extracted from the archive into the trial's
              // directory, and false when the trial was handed the backup's saved file instead.
              unpacked_.push_back(fs::exists(req.dir + "/etcd/etcd-snap.db"));
              // Every trial must run in a "verify-" directory under scratch_, so the ScratchEmpty
              // checks also cover what the trial used.
              EXPECT_TRUE(req.dir.starts_with(scratch_ + "/verify-")) << req.dir;
              return outcome;
            },
        .scratchParent = scratch_};
  }
  bool ScratchEmpty() const { return !fs::exists(scratch_) || fs::is_empty(scratch_); }

  std::string dir_, scratch_;
  // These hold one entry per trial call, in call order; tests that loop over cases clear them
  // before each round.
  std::vector<std::string> trials_, snapshots_, read_from_;
  std::vector<bool> unpacked_;
  // The failure tests search log_.text() for the failure line, and the command test reads the
  // printed result from console_.out().
  olog::ScopedConsoleCapture console_;
  olog::ScopedLogCapture log_;
};

// A clean backup passes all five checks in this order, and with no saved snapshot given, the trial
// gets the archived bytes from scratch, which is emptied afterwards.
TEST_F(VerifyTest, AWholeBackupWouldRestoreAndItsSnapshotIsTriedInTheArchivedImage) {
  const testing::CheckedBackup b = testing::MakeCheckedBackup(dir_ + "/b", testing::BackupFault::kNone);
  const VerifyReport r = VerifyBackup(b.archive, Options(etcd::TrialOutcome{.revision = 12, .keys = 3}));
  EXPECT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.passed, (std::vector<std::string>{"manifest", "archive", "masters", "certificates", "trial restore"}));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(trials_, std::vector<std::string>{"registry.local/k8s/etcd-amd64:3.2.24"});
  ASSERT_EQ(snapshots_.size(), 1u);
  EXPECT_EQ(snapshots_[0], b.snapshot);
  EXPECT_EQ(read_from_, std::vector<std::string>{"scratch"});
  EXPECT_TRUE(ScratchEmpty());
}

// The backup hands over the file it saved its snapshot to: the trial reads it there, and nothing writes
// the snapshot into the scratch directory, as long as it is the file saved. A file replaced since (as
// the next backup's snapshot replaces it) is not the archived snapshot: the trial gets the archive's.
TEST_F(VerifyTest, TheTrialReadsTheBackupsOwnSnapshotWhileItIsTheFileSaved) {
  const testing::CheckedBackup b = testing::MakeCheckedBackup(dir_ + "/b", testing::BackupFault::kNone);
  // The saved snapshot lives outside scratch_, so when the trial reads it in place, read_from_
  // records this full path rather than "scratch".
  const std::string own = dir_ + "/etcd-snap.db";
  struct Case {
    std::string what;
    std::function<void()> after_save;
    bool own_read;
  } cases[] = {
      {"unchanged", [] {}, true},
      {"replaced by another of the same size",
       [&] {
         // The file is written beside `own` and renamed over it, so the path and size stay the
         // same but the file is a new one; this case expects verification not to read it.
         std::ofstream(own + ".new") << std::string(b.snapshot.size(), 'x');
         fs::rename(own + ".new", own);
       },
       false},
      {"removed", [&] { fs::remove(own); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trials_.clear();
    snapshots_.clear();
    read_from_.clear();
    unpacked_.clear();
    // The real snapshot is rewritten each round because the earlier cases replaced or removed it.
    std::ofstream(own) << b.snapshot;
    // The save is recorded before after_save changes the file, so each change happens between the
    // save and the verification.
    auto saved = SavedSnapshot::At(own);
    ASSERT_TRUE(saved) << saved.error().text();
    c.after_save();
    VerifyOptions options = Options(etcd::TrialOutcome{.revision = 12, .keys = 3});
    options.snapshot = *saved;
    const VerifyReport r = VerifyBackup(b.archive, options);
    EXPECT_TRUE(r.ok()) << r.failure;
    ASSERT_EQ(snapshots_.size(), 1u);
    EXPECT_EQ(snapshots_[0], b.snapshot);
    EXPECT_EQ(read_from_[0], c.own_read ? own : "scratch");
    // The archive's snapshot is unpacked into scratch only when the saved file cannot be used.
    EXPECT_EQ(unpacked_[0], !c.own_read);
    EXPECT_TRUE(ScratchEmpty());
  }
}

// Each fault stops the verification with a line that names the master and the file; nothing is left in
// the scratch directory's parent whatever failed.
TEST_F(VerifyTest, EachFaultNamesTheMasterAndTheFile) {
  struct Case {
    std::string what;
    testing::BackupFault fault;
    std::string failure;  // the failure begins with this ("<archive>" stands for the archive)
    bool trial_ran = false;
    // Only the last two cases reach the trial; the file and certificate faults stop verification
    // first, so this default answer goes unused for them.
    Result<etcd::TrialOutcome> trial = etcd::TrialOutcome{.revision = 12, .keys = 3};
  } cases[] = {
      {"flipped byte in the snapshot", testing::BackupFault::kSnapshotByte,
       "backup <archive> does not match its manifest: master 198.18.0.2, file etcd/etcd-snap.db: SHA-256 differs"},
      {"node archive changed after the manifest", testing::BackupFault::kNodeArchiveChanged,
       "backup <archive> does not match its manifest: master 198.18.0.3, file backup-198.18.0.3-1.tar: "},
      {"truncated inner archive", testing::BackupFault::kTruncatedInner, "master 198.18.0.3: kubernetes-198.18.0.3.tar: untar failed: "},
      {"CA of another cluster", testing::BackupFault::kForeignCA,
       "master 198.18.0.3: kubernetes-198.18.0.3.tar: pki/ca.crt is not the CA of master 198.18.0.2 (a backup of "
       "another cluster)"},
      {"certificate of another CA", testing::BackupFault::kUnchainedCert,
       "master 198.18.0.3: kubernetes-198.18.0.3.tar: pki/apiserver.crt does not chain to pki/ca.crt: "},
      {"no member name", testing::BackupFault::kNoEtcdName, "master 198.18.0.3: kubeadm-198.18.0.3.tar: holds no etcdname"},
      {"snapshot of another revision", testing::BackupFault::kNone,
       "master 198.18.0.2: etcd/etcd-snap.db: restores to revision 15 with 3 keys, the manifest says revision 12 "
       "with 3 keys",
       true, etcd::TrialOutcome{.revision = 15, .keys = 3}},
      {"snapshot that does not restore", testing::BackupFault::kNone,
       "master 198.18.0.2: etcd/etcd-snap.db: trial restore: etcdctl snapshot restore failed", true,
       Fail("trial restore: etcdctl snapshot restore failed")},
  };
  // Each case builds its backup in its own directory (b1, b2, and so on), so one case's faulty
  // files cannot affect the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trials_.clear();
    const testing::CheckedBackup b = testing::MakeCheckedBackup(dir_ + "/b" + std::to_string(++n), c.fault);
    const VerifyReport r = VerifyBackup(b.archive, Options(c.trial));
    std::string want = c.failure;
    // The archive path is known only after MakeCheckedBackup runs; 9 is the length of "<archive>".
    if (auto at = want.find("<archive>"); at != std::string::npos) want.replace(at, 9, b.archive);
    EXPECT_FALSE(r.ok());
    // The comparison is a prefix match because several expected texts end at ": " and leave the
    // rest, such as the untar error, unchecked.
    EXPECT_TRUE(r.failure.starts_with(want)) << r.failure;
    // The trial must run exactly in the cases marked trial_ran, which are the two whose fault lies
    // in the trial's answer.
    EXPECT_EQ(!trials_.empty(), c.trial_ran);
    // The failure line must also appear in the log, not only in the report.
    EXPECT_NE(log_.text().find(r.failure), std::string::npos);
    EXPECT_TRUE(ScratchEmpty());
  }
}

// A revision of 99 with 1 key matches nothing, yet the report is ok because, without a manifest,
// no comparison is made.
TEST_F(VerifyTest, AnArchiveWithoutManifestIsCheckedWithAWarning) {
  const testing::CheckedBackup b = testing::MakeCheckedBackup(dir_ + "/b", testing::BackupFault::kNoManifest);
  const VerifyReport r = VerifyBackup(b.archive, Options(etcd::TrialOutcome{.revision = 99, .keys = 1}));
  EXPECT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "backup " + b.archive +
                                " has no manifest.json (made by an earlier version): its entries cannot be checked "
                                "against one",
                            "the restored revision and key count cannot be compared without a manifest"}));
  EXPECT_EQ(trials_.size(), 1u);  // the masters came from the node archives; the trial still ran
}

// With the trial off, "trial restore" is missing from the passed list, yet a changed snapshot byte
// is still caught by the SHA-256 check. The fake answers Fail, so any call would show up in
// trials_.
TEST_F(VerifyTest, WithoutTheTrialEverythingElseIsStillChecked) {
  const testing::CheckedBackup good = testing::MakeCheckedBackup(dir_ + "/good", testing::BackupFault::kNone);
  VerifyReport r = VerifyBackup(good.archive, Options(Fail("not to be run"), false));
  EXPECT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.passed, (std::vector<std::string>{"manifest", "archive", "masters", "certificates"}));
  const testing::CheckedBackup bad = testing::MakeCheckedBackup(dir_ + "/bad", testing::BackupFault::kSnapshotByte);
  r = VerifyBackup(bad.archive, Options(Fail("not to be run"), false));
  EXPECT_TRUE(r.failure.ends_with("file etcd/etcd-snap.db: SHA-256 differs")) << r.failure;
  EXPECT_TRUE(trials_.empty());
}

// A member that was written to during the save recorded two revisions: the snapshot's must lie between
// them, with the count recorded for it at either end.
TEST(TrialMatchesTest, RevisionWithinTheRecordedSpanAndItsKeyCount) {
  const ManifestEtcd exact{.revision = 12, .keys = 3, .revision_end = 12, .keys_end = 3};
  // The span case records revision 12 with 3 keys at the start and revision 15 with 6 keys at the
  // end of the save.
  const ManifestEtcd span{.revision = 12, .keys = 3, .revision_end = 15, .keys_end = 6};
  struct Case {
    const ManifestEtcd* recorded;
    std::int64_t revision, keys;
    bool match;
  } cases[] = {
      {&exact, 12, 3, true}, {&exact, 12, 4, false}, {&exact, 11, 3, false}, {&exact, 13, 3, false},
      {&span, 12, 3, true},  {&span, 15, 6, true},   {&span, 15, 3, false},  {&span, 13, 40, true},
      {&span, 16, 6, false}, {&span, 11, 3, false},
  };
  // Traced on the span: revision 12 needs 3 keys and revision 15 needs 6, so 15 with 3 fails.
  // Revision 13 lies strictly inside the span, where no count was recorded, so 13 with 40 keys
  // matches. Revisions 11 and 16 lie outside and fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{} got {} {}", c.recorded->revision, c.recorded->revision_end, c.revision, c.keys));
    EXPECT_EQ(TrialMatches(*c.recorded, etcd::TrialOutcome{.revision = c.revision, .keys = c.keys}), c.match);
  }
}

TEST(ManifestTest, WrittenAndReadBackUnchanged) {
  BackupManifest m;
  m.created = "2027-01-15T10:00:00Z";
  m.release = "v1.13.5";
  m.tool = "0.1.0";
  m.masters = {kFirst, kSecond};
  // Each hash is 64 characters, the length of a hex SHA-256.
  m.entries = {{"backup-198.18.0.2-1.tar", 10240, std::string(64, 'a')}, {"etcd/etcd-snap.db", 1056, std::string(64, 'b')}};
  m.etcd = {.master = kFirst, .revision = 12, .keys = 3, .revision_end = 14, .keys_end = 4,
            .cluster_id = "cdf818194e3a8c32",
            .members = {{"8e9e05c52164694d", "etcd0", {"https://198.18.0.2:2380", "https://10.0.0.2:2380"}}, {"1", "", {}}}};
  auto back = ParseManifest(ManifestJson(m));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two serialized forms covers every field the JSON carries; the checks after it
  // look at values inside nested lists.
  EXPECT_EQ(ManifestJson(*back), ManifestJson(m));
  EXPECT_EQ(back->etcd.revision_end, 14);
  EXPECT_EQ(back->etcd.members.at(0).peer_urls.at(1), "https://10.0.0.2:2380");
  EXPECT_EQ(back->entries.at(1).size, 1056);

  // The third input only differs if ManifestJson writes "\"format\": 1" with exactly this spacing;
  // otherwise it stays valid and the ASSERT_FALSE below fails.
  for (const std::string& bad : {std::string("{}"), std::string("not json"),
                                utils::ReplaceAll(ManifestJson(m), "\"format\": 1", "\"format\": 2")}) {
    auto parsed = ParseManifest(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().text().starts_with("manifest.json: ")) << parsed.error().text();
  }
}

// The command: exit status 0 or 1, the first reason on a failure, and a JSON report on request.
TEST_F(VerifyTest, CommandExitStatusAndReports) {
  const testing::CheckedBackup good = testing::MakeCheckedBackup(dir_ + "/good", testing::BackupFault::kNone);
  const testing::CheckedBackup bad = testing::MakeCheckedBackup(dir_ + "/bad", testing::BackupFault::kForeignCA);
  const VerifyOptions options = Options(etcd::TrialOutcome{.revision = 12, .keys = 3});

  // An exit status comes back as a value: 0 when the backup would restore and 1 on a failure.
  // Errors are reserved for bad words, as the loop at the end shows.
  EXPECT_EQ(HandleVerify({good.archive}, options), Result<int>(0));
  EXPECT_TRUE(console_.out().ends_with("[INFO] trial restore ok\n[SUCCESS] " + good.archive + " would restore\n"))
      << console_.out();

  EXPECT_EQ(HandleVerify({bad.archive}, options), Result<int>(1));
  EXPECT_TRUE(console_.out().ends_with("[ERROR] master 198.18.0.3: kubernetes-198.18.0.3.tar: pki/ca.crt is not the CA "
                                       "of master 198.18.0.2 (a backup of another cluster)\n"))
      << console_.out();

  // Only this call's output is parsed as JSON, since the capture still holds the text of the
  // earlier calls.
  const std::size_t before = console_.out().size();
  EXPECT_EQ(HandleVerify({bad.archive, "--json"}, options), Result<int>(1));
  const auto j = nlohmann::json::parse(console_.out().substr(before));
  EXPECT_FALSE(j.at("ok").get<bool>());
  EXPECT_TRUE(j.at("failure").get<std::string>().starts_with("master 198.18.0.3: "));
  EXPECT_EQ(j.at("manifest").at("masters"), (nlohmann::json{kFirst, kSecond}));
  // The foreign CA stops verification before the trial, so the report has no trial result.
  EXPECT_TRUE(j.at("trial").is_null());

  // No archive, an unknown flag, or an extra word all give the usage text as the error.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {good.archive, "--yaml"}, {good.archive, "--json", "x"}}) {
    auto r = HandleVerify(words, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "verify <archive> [--json]");
  }
}

}  // namespace
}  // namespace corvane::recovery
