/*
 * Exercises Untar and extractOnly with archives built two ways: WriteTar drives the tar library's
 * writer for ordinary entries, while RawHeader, Padded and EndMarker assemble ustar blocks by hand
 * for names and headers the writer will not produce. Each UntarTest gets a fresh directory under
 * the temp dir holding the target t and the archive a.tar, with umask 022 set for the test and the
 * old one restored after it. Outside lists whatever was written beside the target, and most tests
 * expect it empty. The fixed extraction directory is checked in a forked child that has a /tmp
 * mount of its own.
 */
#include "tar/untar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::tar {
namespace {
namespace fs = std::filesystem;

// Zero-padded octal of the given width, as ustar numeric fields hold it: fmt_octal(420, 7) is
// "0000644".
std::string fmt_octal(std::uint64_t v, size_t width) { return fmt::format("{:0{}o}", v, width); }
std::string utils_quote(std::string_view s) { return utils::Quote(s); }

// One entry of a test archive written with the tar library's writer.
struct Ent {
  std::string name;
  // Library file-type constant; an entry is a regular file unless set otherwise.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string symlink;   // target of a symbolic link
  std::string hardlink;  // name of the earlier entry a hard link refers to
  dev_t rdev = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> sparse;  // data regions; data then holds the whole file
};

void WriteTar(const fs::path& path, const std::vector<Ent>& entries) {
  struct archive* a = archive_write_new();
  // Sparse entries need the full pax format; the restricted one writes them whole.
  bool sparse = std::any_of(entries.begin(), entries.end(), [](const Ent& e) { return !e.sparse.empty(); });
  ASSERT_EQ(sparse ? archive_write_set_format_pax(a) : archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Ent& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(en, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(en, e.hardlink.c_str());
    if (e.rdev != 0) archive_entry_set_rdev(en, e.rdev);
    // Only a regular file without a hard-link target carries a size; links and special files are
    // written with size 0.
    archive_entry_set_size(en, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    for (auto [offset, length] : e.sparse) archive_entry_sparse_add_entry(en, offset, length);  // after the size
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    // An empty data string writes nothing, which covers links, directories and special files.
    if (!e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(en);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// A hand-made ustar header, for entries the writer refuses to produce.
std::string RawHeader(std::string_view name, char type, std::uint64_t size, unsigned mode = 0644) {
  // A 512-byte header, all zero except the fields set below.
  std::string h(512, '\0');
  // Names over 100 bytes are cut to the 100-byte name field; the prefix field is never filled.
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  auto octal = [&](size_t off, size_t len, std::uint64_t v) {
    // Each field gets len - 1 digits so its last byte stays NUL: the 12-byte size field holds 11
    // octal digits.
    std::string s = fmt_octal(v, len - 1);
    h.replace(off, s.size(), s);
  };
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  // The magic "ustar" with its NUL, then the version "00".
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is summed with its own 8 bytes counted as spaces.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // Sums all 512 bytes as unsigned values.
  for (unsigned char c : h) sum += c;
  std::string s = fmt_octal(sum, 6);
  // Six octal digits and a NUL, leaving the eighth byte as the space set above.
  h.replace(148, 7, s + std::string(1, '\0'));
  return h;
}
std::string Padded(std::string data) {
  // Rounds up to whole 512-byte blocks: 2 bytes become 512, 512 stays 512 and 0 stays 0.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}
// Two zero blocks end a tar archive.
std::string EndMarker() { return std::string(1024, '\0'); }

void WriteRaw(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
unsigned Perm(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Keeps the set-user-ID, set-group-ID and sticky bits as well; lstat reads a link's own mode,
  // not its target's.
  return st.st_mode & 07777;
}

class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter keep directories of different tests and processes apart.
    static std::atomic<int> n{0};
    base_ = fs::temp_directory_path() / ("untar-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(base_);
    fs::create_directories(base_);
    target_ = base_ / "t";
    archive_ = base_ / "a.tar";
    // A fixed umask makes the expected modes fixed; TearDown puts the old one back.
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    fs::remove_all(base_);
  }
  // Every path under the test directory that is neither the target, inside it, nor a file the test
  // made itself: whatever unpacking left outside its target.
  std::vector<std::string> Outside(const std::set<std::string>& own = {}) {
    std::vector<std::string> out;
    // Walks the whole test directory; t and everything under it is passed over, and links there
    // are not entered.
    for (auto it = fs::recursive_directory_iterator(base_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), base_).string();
      if (rel == "t" || rel.starts_with("t/")) {
        if (it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      if (rel == "a.tar" || own.contains(rel)) continue;
      out.push_back(rel);
    }
    return out;
  }
  // Full path of a name under the target, as it appears in error texts.
  std::string T(std::string_view rel) const { return (target_ / rel).string(); }

  fs::path base_, target_, archive_;
  mode_t saved_umask_ = 0;
};

TEST_F(UntarTest, WritesEntriesWithTheirModesAndSkipsLinks) {
  std::string big(3 * 1024 * 1024 + 17, '\0');  // spans several read chunks
  // A varying pattern, so chunks written twice, out of order or left out would show in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  std::string long_name = "long/" + std::string(150, 'n');
  std::string sparse(300000, '\0');  // data, a hole, data, and a hole at the end
  std::fill_n(sparse.begin(), 4096, 'a');
  std::fill_n(sparse.begin() + 100000, 4096, 'b');
  WriteTar(archive_, {
                         {.name = "d", .type = AE_IFDIR, .perm = 0700},
                         {.name = "d/f", .perm = 0640, .data = "file content"},
                         {.name = "deep/er/file", .perm = 04755, .data = "no directory entries"},
                         {.name = "flags", .perm = 03666, .data = "g"},
                         {.name = "hard", .hardlink = "d/f"},
                         {.name = "link", .type = AE_IFLNK, .perm = 0777, .symlink = "/etc/passwd"},
                         {.name = "after-link", .data = "still unpacked"},
                         {.name = "big", .data = big},
                         {.name = long_name, .data = "pax name"},
                         {.name = "empty"},
                         {.name = "sparse", .data = sparse, .sparse = {{0, 4096}, {100000, 4096}}},
                     });
  auto st = Untar(archive_.string(), target_.string());
  ASSERT_TRUE(st) << st.error().text();

  // The directory gets 0755, not the 0700 stored in the archive.
  EXPECT_EQ(Perm(target_ / "d"), 0755u);
  EXPECT_EQ(Perm(target_ / "d/f"), 0640u);
  EXPECT_EQ(ReadAll(target_ / "d/f"), "file content");
  // Parents missing from the archive are made with 0755.
  EXPECT_EQ(Perm(target_ / "deep"), 0755u);
  EXPECT_EQ(Perm(target_ / "deep/er"), 0755u);
  // 04755 with the set-user-ID bit removed leaves 0755.
  EXPECT_EQ(Perm(target_ / "deep/er/file"), 0755u);  // set-user-ID dropped
  EXPECT_EQ(Perm(target_ / "flags"), 0644u);          // set-group-ID and sticky dropped, umask applied
  // The hard link becomes an empty regular file, not a link to d/f.
  EXPECT_TRUE(fs::is_regular_file(target_ / "hard"));
  EXPECT_EQ(fs::file_size(target_ / "hard"), 0u);
  // symlink_status shows no entry at all, not even a dangling link, and the entries after it are
  // still written.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "link")));
  EXPECT_EQ(ReadAll(target_ / "after-link"), "still unpacked");
  EXPECT_EQ(ReadAll(target_ / "big"), big);
  EXPECT_EQ(ReadAll(target_ / long_name), "pax name");
  EXPECT_EQ(fs::file_size(target_ / "empty"), 0u);
  EXPECT_EQ(ReadAll(target_ / "sparse"), sparse);
  struct stat sparse_st{};
  ASSERT_EQ(::stat((target_ / "sparse").c_str(), &sparse_st), 0);
  // Only 2 × 4096 bytes are data; had the holes been written, the blocks would cover about 300000
  // bytes.
  EXPECT_LT(sparse_st.st_blocks * 512, 100000) << "the holes were written out";
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(UntarTest, EmptyArchivesSucceedAndWriteNothing) {
  // A bare end marker and a zero-length file both count as empty archives.
  for (const std::string& bytes : {EndMarker(), std::string()}) {
    WriteRaw(archive_, bytes);
    auto st = Untar(archive_.string(), target_.string());
    EXPECT_TRUE(st) << st.error().text();
    // The target directory is not made when there are no entries.
    EXPECT_FALSE(fs::exists(target_));
  }
}

TEST_F(UntarTest, RefusedNamesStopTheExtraction) {
  // The pax and GNU cases carry a harmless name in the ustar field; the name in use is the long one.
  auto pax = [](std::string_view path) {
    std::string rec = " path=" + std::string(path) + "\n";
    // A pax record's length counts its own digits: " path=../pax-escape\n" is 20 bytes, plus 2
    // digits gives "22 path=../pax-escape\n".
    rec = std::to_string(rec.size() + std::to_string(rec.size()).size()) + rec;
    return RawHeader("PaxHeaders/x", 'x', rec.size()) + Padded(rec);
  };
  auto gnu = [](std::string_view path) {
    std::string name = std::string(path) + '\0';
    // The GNU long-name record carries the name and its NUL as the entry's content.
    return RawHeader("././@LongLink", 'L', name.size()) + Padded(name);
  };
  struct Case {
    std::string name;
    std::string prefix;  // extension records before the ustar header
    std::string ustar_name;
  };
  const std::vector<Case> cases = {
      {"../etc/passwd", "", "../etc/passwd"},
      {"a/../../b", "", "a/../../b"},
      {"/etc/hosts", "", "/etc/hosts"},
      {"a\\b", "", "a\\b"},
      {"..", "", ".."},
      {"./..", "", "./.."},
      {"", "", ""},
      {"../pax-escape", pax("../pax-escape"), "innocent"},
      {"../gnu-escape", gnu("../gnu-escape"), "innocent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    // A good entry before and one after the refused one show that extraction stops there and that
    // what came before stays written.
    std::string bytes = RawHeader("first", '0', 2) + Padded("1\n") + c.prefix + RawHeader(c.ustar_name, '0', 6) +
                        Padded("owned\n") + RawHeader("after", '0', 2) + Padded("2\n") + EndMarker();
    WriteRaw(archive_, bytes);
    olog::ScopedLogCapture log;
    auto st = Untar(archive_.string(), target_.string());
    ASSERT_FALSE(st);
    // The error quotes the name in use, the pax or GNU long one, not the innocent ustar field.
    std::string want = "tar contained invalid name error " + utils_quote(c.name);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_NE(log.text().find(want), std::string::npos);
    EXPECT_EQ(ReadAll(target_ / "first"), "1\n");
    EXPECT_FALSE(fs::exists(target_ / "after"));
    EXPECT_EQ(Outside(), std::vector<std::string>{});
  }
}

TEST_F(UntarTest, NamesThatOnlyEndInTwoDotsStayInside) {
  // "x/.." and "x/y/.." lead to the target itself and to x, both inside, so they are accepted.
  WriteRaw(archive_, RawHeader("x/..", '5', 0, 0755) + RawHeader("x/y/..", '5', 0, 0755) +
                         RawHeader("x/y/f", '0', 2) + Padded("f\n") + EndMarker());
  auto st = Untar(archive_.string(), target_.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAll(target_ / "x/y/f"), "f\n");
  EXPECT_EQ(Outside(), std::vector<std::string>{});
}

TEST_F(UntarTest, SpecialFilesStopWithTheirSymbolicMode) {
  struct Case {
    Ent entry;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {{.name = "pipe", .type = AE_IFIFO, .perm = 0644}, "prw-r--r--"},
      {{.name = "suid-pipe", .type = AE_IFIFO, .perm = 04640}, "purw-r-----"},
      {{.name = "tty", .type = AE_IFCHR, .perm = 0600, .rdev = makedev(4, 1)}, "Dcrw-------"},
      {{.name = "disk", .type = AE_IFBLK, .perm = 0660, .rdev = makedev(8, 0)}, "Drw-rw----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    fs::remove_all(target_);
    // The special entry sits between two regular ones, so the test sees both where extraction
    // stops and what stays written.
    WriteTar(archive_, {{.name = "before", .data = "b"}, c.entry, {.name = "after", .data = "a"}});
    auto st = Untar(archive_.string(), target_.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "tar file entry " + c.entry.name + " contained unsupported file type " + c.mode);
    EXPECT_TRUE(fs::exists(target_ / "before"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / c.entry.name)));
    EXPECT_FALSE(fs::exists(target_ / "after"));
  }
}

TEST_F(UntarTest, ExistingLinksAndSpecialFilesUnderTheTargetAreNeverWrittenThrough) {
  // outside/victim lies beside the target; sub and leaf inside it are links there, and fifo is a
  // named pipe.
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside/victim") << "precious";
  fs::create_directories(target_);
  fs::create_directory_symlink(base_ / "outside", target_ / "sub");
  fs::create_symlink(base_ / "outside/victim", target_ / "leaf");
  ASSERT_EQ(::mkfifo((target_ / "fifo").c_str(), 0644), 0);
  // Files the test made outside the target, so Outside does not report them.
  const std::set<std::string> own = {"outside", "outside/victim"};

  struct Case {
    Ent entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.name = "sub/new", .data = "x"}, "mkdir " + T("sub") + ": is a symbolic link, which is never followed"},
      {{.name = "sub/deeper/new", .data = "x"}, "mkdir " + T("sub") + ": is a symbolic link, which is never followed"},
      {{.name = "sub", .type = AE_IFDIR}, "mkdir " + T("sub") + ": is a symbolic link, which is never followed"},
      {{.name = "leaf", .data = "overwritten"}, "open " + T("leaf") + ": is a symbolic link, which is never followed"},
      {{.name = "fifo", .data = "would block"}, "open " + T("fifo") + ": not a regular file"},
  };
  // Each case unpacks a one-entry archive over the same prepared target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    WriteTar(archive_, {c.entry});
    auto st = Untar(archive_.string(), target_.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The file behind the links keeps its content after every attempt.
    EXPECT_EQ(ReadAll(base_ / "outside/victim"), "precious");
    EXPECT_EQ(Outside(own), std::vector<std::string>{});
  }
}

TEST_F(UntarTest, SecondRunOverwritesFilesAndKeepsTheirModes) {
  WriteTar(archive_, {{.name = "f", .perm = 0644, .data = "first and longer content"}});
  ASSERT_TRUE(Untar(archive_.string(), target_.string()));
  ::chmod((target_ / "f").c_str(), 0600);
  WriteTar(archive_, {{.name = "f", .perm = 0755, .data = "second"}});
  auto st = Untar(archive_.string(), target_.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAll(target_ / "f"), "second");
  // The existing file's content is replaced but its mode on disk is kept; the 0755 of the second
  // archive is not applied.
  EXPECT_EQ(Perm(target_ / "f"), 0600u);
}

TEST_F(UntarTest, DamagedOrUnreadableArchivesFailClearly) {
  // One complete entry that most damaged cases begin with; it must be on disk when the error
  // comes.
  std::string good = RawHeader("ok", '0', 3) + Padded("ok\n");
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"data ends early", good + RawHeader("cut", '0', 100000) + std::string(700, 'd'),
       "only wrote 700 bytes to " + T("cut") + "; expected 100000"},
      {"header ends early", good + RawHeader("next", '0', 1).substr(0, 300), "tar error: Truncated tar archive"},
      {"not a tar archive", std::string(4096, 'z'), "tar error: Unrecognized archive format"},
      {"bad header checksum", good + std::string(512, '7') + EndMarker(), "tar error: Damaged tar archive"},
      {"pax header of 16 GiB", good + RawHeader("PaxHeaders/x", 'x', 1ull << 34) + std::string(512, '9'),
       "tar error: Special header too large"},
      {"GNU long name of 1 GiB", good + RawHeader("././@LongLink", 'L', 1ull << 30) + std::string(4096, 'n'),
       "tar error: Special header too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    WriteRaw(archive_, c.bytes);
    olog::ScopedLogCapture log;
    auto st = Untar(archive_.string(), target_.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // Cases that begin with the good entry must have written it before failing.
    if (c.bytes.starts_with(good)) {
      EXPECT_EQ(ReadAll(target_ / "ok"), "ok\n");
    }
    if (c.error.starts_with("tar error: ")) {
      // Reader errors are also logged as "tar reading error: " followed by the text after "tar
      // error: ", which is 11 characters.
      EXPECT_NE(log.text().find("tar reading error: " + c.error.substr(11)), std::string::npos) << log.text();
    }
  }

  // The test directory passed as the archive opens but fails on the first read.
  auto dir = Untar(base_.string(), target_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "tar error: read " + base_.string() + ": Is a directory");

  // A missing archive fails at open, and the text has no "tar error: " prefix.
  auto missing = Untar((base_ / "missing.tar").string(), target_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (base_ / "missing.tar").string() + ": No such file or directory");
}

TEST_F(UntarTest, ExtractOnlyMakesTheTargetAndWrapsFailures) {
  WriteTar(archive_, {{.name = "inner/f", .data = "x"}});
  fs::path nested = base_ / "n1/n2";
  // Both n1 and n1/n2 are made as needed, each with 0755.
  auto ok = extractOnly(archive_.string(), nested.string());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Perm(base_ / "n1"), 0755u);
  EXPECT_EQ(Perm(nested), 0755u);
  EXPECT_EQ(ReadAll(nested / "inner/f"), "x");

  // An empty archive still leaves the target made.
  WriteRaw(archive_, EndMarker());
  ASSERT_TRUE(extractOnly(archive_.string(), (base_ / "made").string()));
  EXPECT_TRUE(fs::is_directory(base_ / "made"));

  olog::ScopedLogCapture log;
  auto bad = extractOnly(base_.string(), nested.string());
  ASSERT_FALSE(bad);
  // The failure wraps the Untar error with "untar failed: ", keeps that error as its cause and
  // logs the wrapped text.
  EXPECT_TRUE(bad.error().text().starts_with("untar failed: tar error: ")) << bad.error().text();
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ("untar failed: " + bad.error().cause()->text(), bad.error().text());
  EXPECT_NE(log.text().find(bad.error().text()), std::string::npos);
}

// Runs fn in a child process with a private mount namespace and a fresh /tmp, so that the fixed
// extraction directory can be set up in every state without touching the host. Returns what fn reported.
std::string InPrivateTmp(const std::function<std::string()>& fn) {
  // Carries the child's report to the parent; only the child writes and the parent reads to end of
  // file.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // In the child: unshare gives it a mount namespace of its own, making / private keeps later
  // mounts from reaching the host, and a tmpfs of mode 1777 covers /tmp for this child only.
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      out = "cannot make a private /tmp";
    } else {
      // fn runs only once the private /tmp is in place; otherwise the report says why it could not
      // be made.
      out = fn();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent closed its write end first, so the read reaches end of file once the child exits.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // The child's exit status is not checked; only the text from the pipe is returned.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(ExtractDirTest, IsMadeForThisUserOnlyAndRefusedWhenPlantedByOthers) {
  const std::string dir(paths::kExtractDir);  // "/tmp/.kubeadm/"
  // The directory name without its trailing slash, for lstat and the filesystem calls.
  const std::string bare = dir.substr(0, dir.size() - 1);
  auto report = [&](const char* label, const Status& st) {
    return std::string(label) + ": " + (st ? std::string("ok") : st.error().text()) + "\n";
  };
  // Each step appends a line to out, and the whole transcript is compared at once after the child
  // ends.
  std::string got = InPrivateTmp([&] {
    ::umask(022);
    std::string out;
    fs::path archive = "/tmp/backup.tar";
    WriteTar(archive, {{.name = "pki/ca.crt", .data = "cert"}});

    out += report("fresh", extractOnly(archive, dir));
    struct stat st{};
    ::lstat(bare.c_str(), &st);
    // A freshly made extraction directory is 0700, although the umask of 022 would give 0755.
    out += fmt_octal(st.st_mode & 07777, 4) + " " + ReadAll(bare + "/pki/ca.crt") + "\n";
    out += report("nested", extractOnly(archive, dir + "sub/inner/"));
    // Targets nested below it are made with 0755.
    out += std::to_string(Perm(bare + "/sub/inner") == 0755) + "\n";

    fs::remove_all(bare);
    fs::create_directories("/tmp/elsewhere");
    // The extraction directory's name becomes a link to another directory.
    fs::create_directory_symlink("/tmp/elsewhere", bare);
    out += report("link", extractOnly(archive, dir));
    out += report("link nested", extractOnly(archive, dir + "sub/"));
    // Nothing was written through the link into its target.
    out += std::to_string(fs::is_empty("/tmp/elsewhere")) + "\n";

    // Left by other work with a mode that lets others in: made private before anything is written.
    fs::remove(bare);
    ::mkdir(bare.c_str(), 0755);
    ::chmod(bare.c_str(), 0755);
    // A directory left open to others is accepted after its mode is narrowed to 0700.
    out += report("open to others", extractOnly(archive, dir));
    ::lstat(bare.c_str(), &st);
    out += fmt_octal(st.st_mode & 07777, 4) + "\n";

    fs::remove_all(bare);
    fs::create_directories(bare);
    ::chown(bare.c_str(), 1000, 1000);
    out += report("foreign", extractOnly(archive, dir));
    out += std::to_string(fs::is_empty(bare)) + "\n";
    return out;
  });
  // The full transcript, one line or pair of lines per step, in the order the steps ran.
  EXPECT_EQ(got,
            "fresh: ok\n"
            "0700 cert\n"
            "nested: ok\n"
            "1\n"
            "link: extraction directory /tmp/.kubeadm/ is a symbolic link; refusing to use it\n"
            "link nested: extraction directory /tmp/.kubeadm/ is a symbolic link; refusing to use it\n"
            "1\n"
            "open to others: ok\n"
            "0700\n"
            "foreign: extraction directory /tmp/.kubeadm/ belongs to user 1000, not to this user; refusing to use it\n"
            "1\n");
}

}  // namespace
}  // namespace corvane::tar
