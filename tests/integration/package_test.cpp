// The el7 package (scripts/package): its file list is what `cmake --install` laid out, it installs into
// a scratch root and corvane runs from there, and rpmlint finds nothing beyond the findings explained
// below. Skipped when the package was not built.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "exec/runner.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The static build directory: CORVANE_STATIC_BUILD_DIR in the environment, else the configured one.
std::string StaticDir() {
  const char* dir = std::getenv("CORVANE_STATIC_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? dir : CORVANE_STATIC_BUILD_DIR;
}
const std::string kStaticDir = StaticDir();

// The built package, or "" when there is none.
std::string PackagePath() {
  const fs::path dir = kStaticDir + "/rpm/RPMS/x86_64";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".rpm") return e.path().string();
  }
  return "";
}

#define REQUIRE_PACKAGE()                                                               \
  const std::string rpm_file = PackagePath();                                           \
  if (rpm_file.empty()) {                                                               \
    GTEST_SKIP() << "no package in " << kStaticDir << "/rpm (build it: bash scripts/package)"; \
  }

std::string Query(const std::string& rpm_file, const std::string& format) {
  exec::CmdResult r = exec::Run(120, "rpm", {"-qp", "--qf", format, rpm_file});
  EXPECT_TRUE(r.ok()) << utils::Join(r.err, "\n");
  return utils::Join(r.out, "\n");
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// The package's dependencies of one kind: "requires" or "recommends", as rpm names them (REQUIRENAME,
// RECOMMENDNAME), from the recipe as rpmbuild reads it or from a built package.
std::set<std::string> Dependencies(const std::string& kind, const std::string& rpm_file) {
  const std::string format = "[%{" + std::string(kind == "requires" ? "REQUIRENAME" : "RECOMMENDNAME") + "}\\n]";
  if (!rpm_file.empty()) return Lines(Query(rpm_file, format));
  const std::string recipe = std::string(CORVANE_SOURCE_DIR) + "/packaging/corvane.spec";
  exec::CmdResult r = exec::Run(120, "rpmspec", {"-q", "--qf", format, recipe});
  EXPECT_TRUE(r.ok()) << utils::Join(r.err, "\n");
  return Lines(utils::Join(r.out, "\n"));
}

// el7's rpm 4.11 and yum 3.4 act on no weak dependency: a "Recommends:" is never installed there. So
// whatever a node runs is required, keepalived too (every master of a cluster behind a virtual IP address
// runs it). The recipe is checked as rpmbuild reads it, so this holds before any package is built; the
// built package, when there is one, must say the same.
TEST(PackageTest, KeepalivedIsARequirementAndNothingIsOnlyRecommended) {
  std::vector<std::string> sources = {""};  // "": the recipe
  if (std::string built = PackagePath(); !built.empty()) sources.push_back(built);
  for (const std::string& rpm_file : sources) {
    SCOPED_TRACE(rpm_file.empty() ? "packaging/corvane.spec" : rpm_file);
    const std::set<std::string> required = Dependencies("requires", rpm_file);
    EXPECT_TRUE(required.contains("keepalived")) << ::testing::PrintToString(required);
    EXPECT_EQ(Dependencies("recommends", rpm_file), std::set<std::string>{});
  }
}

TEST(PackageTest, FileListIsTheCmakeInstallManifest) {
  REQUIRE_PACKAGE();
  // The manifest names the installed files, with the package's build root in front when cmake records
  // it there; /usr/bin/corvane is one of them.
  std::ifstream manifest(kStaticDir + "/install_manifest.txt");
  ASSERT_TRUE(manifest) << "no install manifest in " << kStaticDir;
  const std::string binary = "/usr/bin/corvane";
  std::vector<std::string> lines;
  std::optional<std::string> buildroot;
  for (std::string line; std::getline(manifest, line);) {
    if (line.ends_with(binary)) buildroot = line.substr(0, line.size() - binary.size());
    lines.push_back(line);
  }
  ASSERT_TRUE(buildroot) << "no " << binary << " in the install manifest";
  std::set<std::string> installed;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with(*buildroot + "/")) << line;
    installed.insert(line.substr(buildroot->size()));
  }
  std::set<std::string> files, dirs;
  for (const std::string& line : Lines(Query(rpm_file, "[%{FILEMODES:perms} %{FILENAMES}\\n]"))) {
    std::string name = line.substr(line.find(' ') + 1);
    if (line.starts_with("d")) {
      dirs.insert(name);
      continue;
    }
    // Manual pages are compressed when packaged.
    if (name.starts_with("/usr/share/man/") && name.ends_with(".gz")) name.resize(name.size() - 3);
    files.insert(name);
  }
  EXPECT_EQ(files, installed);
  EXPECT_TRUE(installed.contains("/usr/bin/corvane"));
  EXPECT_TRUE(installed.contains("/usr/local/share/kubeadm/corvane/envcheck.sh"));
  EXPECT_TRUE(installed.contains("/usr/local/share/kubeadm/flannel-tl.yaml"));
  EXPECT_EQ(dirs, (std::set<std::string>{"/usr/local/share/kubeadm", "/usr/local/share/kubeadm/corvane"}));
}

TEST(PackageTest, InstallsIntoAScratchRootAndRunsFromThere) {
  REQUIRE_PACKAGE();
  char tmpl[] = "/tmp/corvane-rpm-root-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  exec::CmdResult installed = exec::Run(300, "rpm", {"--root", root, "-i", "--nodeps", rpm_file});
  ASSERT_TRUE(installed.ok()) << utils::Join(installed.out, "\n") << utils::Join(installed.err, "\n");
  EXPECT_EQ(fs::status(root + "/usr/local/share/kubeadm/corvane/envcheck.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The registry host the package was built with is in its manifests.
  std::ifstream cache(kStaticDir + "/CMakeCache.txt");
  std::string registry;
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with("CORVANE_DEFAULT_REGISTRY:")) registry = line.substr(line.find('=') + 1);
  }
  ASSERT_FALSE(registry.empty());
  std::ifstream flannel(root + "/usr/local/share/kubeadm/flannel-tl.yaml");
  std::stringstream text;
  text << flannel.rdbuf();
  EXPECT_NE(text.str().find(registry + "/"), std::string::npos) << text.str();

  // Nothing but the package's files in that root: the executable needs no more (its log goes there too).
  fs::create_directories(root + "/var/log");
  exec::CmdResult ran = exec::Run(60, "chroot", {root, "/usr/bin/corvane", "image", "v1.12.10"});
  EXPECT_TRUE(ran.ok()) << utils::Join(ran.out, "\n") << utils::Join(ran.err, "\n");
  EXPECT_NE(utils::Join(ran.out, "\n").find("Images used for release [v1.12.10]"), std::string::npos)
      << utils::Join(ran.out, "\n");
  EXPECT_TRUE(fs::exists(root + "/var/log/corvane"));
  fs::remove_all(root);
}

// What rpmlint may still say, and why it stays.
const std::map<std::string, std::string> kExplained = {
    {"E: dir-or-file-in-usr-local",
     "the product reads its scripts and templates from the fixed /usr/local/share/kubeadm on every node"},
    {"E: statically-linked-binary", "on purpose: el7 has none of the libraries at these versions"},
    {"W: position-independent-executable-suggested", "a static executable, linked without a loader"},
    {"E: no-signature", "packages are signed when released, with the organisation's key, not in this build"},
    {"E: no-packager-tag", "set by whoever builds a release (rpmbuild --define \"packager ...\")"},
    {"W: no-url-tag", "the product has no public home page"},
    {"W: invalid-license", "the product is not under an open-source licence"},
    {"W: no-documentation", "the manual page is added by its own install() rule, which the file list follows"},
    {"W: no-manual-page-for-binary", "as above"},
};

TEST(PackageTest, RpmlintFindsOnlyExplainedFindings) {
  REQUIRE_PACKAGE();
  exec::CmdResult r = exec::Run(300, "rpmlint", {rpm_file});
  std::vector<std::string> unexplained;
  for (const std::string& line : r.out) {
    // "corvane.x86_64: W: check-name detail"
    const size_t level = line.find(": ");
    if (level == std::string::npos || line.size() < level + 5 || line[level + 3] != ':') continue;
    const std::string rest = line.substr(level + 2);
    const std::string finding = rest.substr(0, rest.find(' ', 3));
    if (!kExplained.contains(finding)) unexplained.push_back(line);
  }
  EXPECT_TRUE(unexplained.empty()) << utils::Join(unexplained, "\n");
  EXPECT_FALSE(r.out.empty());
}

// The rpmlib() features rpm 4.11 (el7) provides, each at its version: the table rpmlibProvides in
// lib/rpmds.c of rpm 4.11 (rpm-software-management/rpm, the rpm-4.11.x branch: the table that ends with
// rpmlib(TildeInVersions), before 4.12 added LargeFiles and RichDependencies), as an el7 build of it
// compiles (bzip2, xz/lzma, Lua and libcap all enabled). A
// package that needs any other feature, or a newer version of one (a zstd payload, rich or large-file
// dependencies, caret versions: rpm 4.12 and later), is refused by el7's rpm and yum.
const std::map<std::string, std::string> kRpm411Features = {
    {"rpmlib(VersionedDependencies)", "3.0.3-1"},   {"rpmlib(CompressedFileNames)", "3.0.4-1"},
    {"rpmlib(PayloadIsBzip2)", "3.0.5-1"},          {"rpmlib(PayloadIsXz)", "5.2-1"},
    {"rpmlib(PayloadIsLzma)", "4.4.2-1"},           {"rpmlib(PayloadFilesHavePrefix)", "4.0-1"},
    {"rpmlib(ExplicitPackageProvide)", "4.0-1"},    {"rpmlib(HeaderLoadSortsTags)", "4.0.1-1"},
    {"rpmlib(ScriptletInterpreterArgs)", "4.0.3-1"}, {"rpmlib(PartialHardlinkSets)", "4.0.4-1"},
    {"rpmlib(ConcurrentAccess)", "4.1-1"},          {"rpmlib(BuiltinLuaScripts)", "4.2.2-1"},
    {"rpmlib(FileDigests)", "4.6.0-1"},             {"rpmlib(FileCaps)", "4.6.1-1"},
    {"rpmlib(ScriptletExpansion)", "4.9.0-1"},      {"rpmlib(TildeInVersions)", "4.10.0-1"},
};

// rpm's own comparison of two version-release texts: 1, 0 or -1.
int RpmVercmp(const std::string& a, const std::string& b) {
  exec::CmdResult r = exec::Run(60, "rpm", {"--eval", "%{lua: print(rpm.vercmp('" + a + "', '" + b + "'))}"});
  EXPECT_TRUE(r.ok()) << utils::Join(r.err, "\n");
  return std::stoi(r.Stdout());
}

// The package's rpmlib() requirements that rpm 4.11 does not meet, as "name <= version" lines.
std::vector<std::string> FeaturesBeyondRpm411(const std::string& rpm_file) {
  std::vector<std::string> beyond;
  for (const std::string& line : Lines(Query(rpm_file, "[%{REQUIRENAME} %{REQUIREVERSION}\\n]"))) {
    if (!line.starts_with("rpmlib(")) continue;
    const std::string name = line.substr(0, line.find(' '));
    const std::string version = line.substr(line.find(' ') + 1);
    auto known = kRpm411Features.find(name);
    if (known == kRpm411Features.end() || RpmVercmp(version, known->second) > 0) {
      beyond.push_back(name + " <= " + version);
    }
  }
  return beyond;
}

// A scratch directory, removed when the test ends.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/corvane-rpm-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// rpmbuild of a recipe in a scratch top directory; the binary package it made, or "" (with a failure).
std::string Build(const std::string& top, const std::string& spec_text, const std::vector<std::string>& defines = {}) {
  WriteAll(top + "/corvane.spec", spec_text);
  std::vector<std::string> args = {"-bb", "--quiet", "--target", "x86_64", "--define", "_topdir " + top};
  for (const std::string& d : defines) args.insert(args.end(), {"--define", d});
  args.push_back(top + "/corvane.spec");
  exec::CmdResult built = exec::Run(300, "rpmbuild", args);
  EXPECT_TRUE(built.ok()) << utils::Join(built.out, "\n") << utils::Join(built.err, "\n");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(top + "/RPMS/x86_64", ec)) return e.path().string();
  return "";
}

// Every rpmlib() feature the package needs is one el7's rpm 4.11 has. The check itself is shown to
// refuse a package that needs a feature of a later rpm (a zstd payload, the default of rpm 4.14 and
// later on many distributions).
TEST(PackageTest, NeedsOnlyRpmlibFeaturesThatRpm411Has) {
  REQUIRE_PACKAGE();
  EXPECT_EQ(FeaturesBeyondRpm411(rpm_file), std::vector<std::string>{});

  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string zstd = Build(scratch.path,
                                 "Name: later-rpm\nVersion: 1\nRelease: 1\nSummary: s\nLicense: none\n"
                                 "%description\nd\n%install\nmkdir -p %{buildroot}/opt\necho x > %{buildroot}/opt/f\n"
                                 "%files\n/opt/f\n",
                                 {"_binary_payload w19.zstdio", "_build_id_links none"});
  ASSERT_FALSE(zstd.empty());
  EXPECT_EQ(FeaturesBeyondRpm411(zstd), std::vector<std::string>{"rpmlib(PayloadIsZstd) <= 5.4.18-1"});
}

// Templates and manifests an administrator may adapt to the site. They are %config(noreplace): an
// upgrade keeps an edited copy and leaves the package's new one beside it as .rpmnew. The program, its
// scripts, completion and manual page are the package's own and are always replaced.
const std::set<std::string> kAdministratorFiles = {
    "/etc/sysconfig/corvane-backup",
    "/usr/local/share/kubeadm/corvane/20-pod-infra-image.conf",
    "/usr/local/share/kubeadm/corvane/check_apiserver.sh",
    "/usr/local/share/kubeadm/corvane/keepalived.conf",
    "/usr/local/share/kubeadm/corvane/kubeadm-config-v2.yaml",
    "/usr/local/share/kubeadm/corvane/kubeadm-config.yaml",
    "/usr/local/share/kubeadm/corvane/kubelet-sysconfig",
    "/usr/local/share/kubeadm/flannel-tl.yaml",
    "/usr/local/share/kubeadm/kubernetes-dashboard-self-certs.yaml",
};

// Path -> rpm's file flags in letters ("cn": %config(noreplace)), for every file and directory.
std::map<std::string, std::string> FileFlags(const std::string& rpm_file) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(Query(rpm_file, "[|%{FILEFLAGS:fflags}|%{FILENAMES}\\n]"))) {
    const size_t bar = line.find('|', 1);
    out[line.substr(bar + 1)] = line.substr(1, bar - 1);
  }
  return out;
}

TEST(PackageTest, FilesAnAdministratorMayEditAreConfigNoReplace) {
  REQUIRE_PACKAGE();
  for (const auto& [path, flags] : FileFlags(rpm_file)) {
    SCOPED_TRACE(path);
    if (kAdministratorFiles.contains(path)) {
      EXPECT_EQ(flags, "cn");
    } else {
      EXPECT_EQ(flags.find('c'), std::string::npos) << flags;
    }
  }
  const std::map<std::string, std::string> flags = FileFlags(rpm_file);
  for (const std::string& path : kAdministratorFiles) EXPECT_TRUE(flags.contains(path)) << path;
}

// The scheduled backup: the service and the timer where el7's systemd reads units, the generator of the
// timer's schedule (executable) where it runs generators, and the settings file. Nothing in the package
// enables the timer: no link to it, and no scriptlet that enables it (the one scriptlet disables it on
// removal).
TEST(PackageTest, InstallsTheBackupUnitsWithTheTimerDisabled) {
  REQUIRE_PACKAGE();
  std::map<std::string, std::string> modes;
  for (const std::string& line : Lines(Query(rpm_file, "[%{FILEMODES:perms} %{FILENAMES}\\n]"))) {
    modes[line.substr(line.find(' ') + 1)] = line.substr(0, line.find(' '));
  }
  EXPECT_EQ(modes["/usr/lib/systemd/system/corvane-backup.service"], "-rw-r--r--");
  EXPECT_EQ(modes["/usr/lib/systemd/system/corvane-backup.timer"], "-rw-r--r--");
  EXPECT_EQ(modes["/usr/lib/systemd/system-generators/corvane-backup-generator"], "-rwxr-xr-x");
  EXPECT_EQ(modes["/etc/sysconfig/corvane-backup"], "-rw-r--r--");
  for (const auto& [path, mode] : modes) {
    EXPECT_FALSE(path.find(".wants/") != std::string::npos || mode.starts_with("l")) << path << " " << mode;
  }
  const std::string scripts = Query(rpm_file, "%{PREIN}|%{POSTIN}|%{POSTUN}");
  EXPECT_EQ(scripts, "(none)|(none)|(none)");
  const std::string preun = Query(rpm_file, "%{PREUN}");
  EXPECT_NE(preun.find("disable corvane-backup.timer"), std::string::npos) << preun;
  EXPECT_EQ(preun.find(" enable"), std::string::npos) << preun;
}

// An earlier build of the same package (its release 0), made from the built package's own files and
// file flags: each administrator file of it differs from the new one, as between two releases.
std::string EarlierBuild(const std::string& rpm_file, const std::string& top) {
  const std::string payload = top + "/payload";
  fs::create_directories(payload);
  exec::CmdResult unpacked =
      exec::Run(120, "sh", {"-c", "cd \"$1\" && rpm2cpio \"$2\" | cpio -idm --quiet", "sh", payload, rpm_file});
  EXPECT_TRUE(unpacked.ok()) << utils::Join(unpacked.err, "\n");
  std::string files;
  for (const std::string& line : Lines(Query(rpm_file, "[%{FILEMODES:perms} %{FILEFLAGS:fflags} %{FILENAMES}\\n]"))) {
    const size_t first = line.find(' '), second = line.find(' ', first + 1);
    const std::string perms = line.substr(0, first), flags = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (perms.starts_with("d")) {
      files += "%dir " + path + "\n";
      continue;
    }
    if (kAdministratorFiles.contains(path)) {
      std::ofstream(payload + path, std::ios::app) << "# earlier build\n";
    }
    files += std::string(flags == "cn" ? "%config(noreplace) " : flags.empty() ? "" : "%config ") + path + "\n";
  }
  const std::string version = Query(rpm_file, "%{VERSION}");
  return Build(top,
               "Name: corvane\nVersion: " + version + "\nRelease: 0%{?dist}\nSummary: earlier build\n"
               "License: Proprietary\n%description\nThe same package, one release earlier.\n"
               "%install\ncp -a " + payload + "/. %{buildroot}/\n%files\n%defattr(-,root,root,-)\n" + files,
               {"dist .el7", "_binary_payload w9.xzdio", "_binary_filedigest_algorithm 8", "_build_id_links none",
                "debug_package %{nil}", "__os_install_post %{nil}"});
}

// rpm with a scratch root and its database inside it.
exec::CmdResult RpmIn(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"--root", root, "--dbpath", "/var/lib/rpm"});
  return exec::Run(300, "rpm", args);
}

// An upgrade over the earlier build keeps what the administrator edited: the edited template stays as
// it was edited, the package's new one lands beside it as .rpmnew; an unedited template, the program
// and the scripts become the new package's.
TEST(PackageTest, UpgradeOverAnEarlierBuildKeepsTheAdministratorsEdits) {
  REQUIRE_PACKAGE();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string earlier = EarlierBuild(rpm_file, scratch.path + "/earlier");
  ASSERT_FALSE(earlier.empty());
  const std::string root = scratch.path + "/root";
  fs::create_directories(root);
  exec::CmdResult installed = RpmIn(root, {"-i", "--nodeps", earlier});
  ASSERT_TRUE(installed.ok()) << utils::Join(installed.out, "\n") << utils::Join(installed.err, "\n");

  const std::string edited = "/usr/local/share/kubeadm/corvane/keepalived.conf";
  const std::string untouched = "/usr/local/share/kubeadm/corvane/kubelet-sysconfig";
  const std::string edited_text = ReadAll(root + edited) + "# this site: our own check interval\n";
  WriteAll(root + edited, edited_text);
  ASSERT_TRUE(ReadAll(root + untouched).ends_with("# earlier build\n"));

  exec::CmdResult upgraded = RpmIn(root, {"-U", "--nodeps", rpm_file});
  ASSERT_TRUE(upgraded.ok()) << utils::Join(upgraded.out, "\n") << utils::Join(upgraded.err, "\n");
  EXPECT_EQ(RpmIn(root, {"-q", "corvane"}).Stdout(), fs::path(rpm_file).stem().string());

  // The new package's files, for comparison.
  const std::string fresh = scratch.path + "/fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(exec::Run(120, "sh", {"-c", "cd \"$1\" && rpm2cpio \"$2\" | cpio -idm --quiet", "sh", fresh, rpm_file}).ok());
  EXPECT_EQ(ReadAll(root + edited), edited_text);
  EXPECT_EQ(ReadAll(root + edited + ".rpmnew"), ReadAll(fresh + edited));
  EXPECT_EQ(ReadAll(root + untouched), ReadAll(fresh + untouched));
  EXPECT_FALSE(fs::exists(root + untouched + ".rpmnew"));
  EXPECT_EQ(ReadAll(root + "/usr/bin/corvane"), ReadAll(fresh + "/usr/bin/corvane"));
  EXPECT_EQ(ReadAll(root + "/usr/local/share/kubeadm/corvane/envcheck.sh"),
            ReadAll(fresh + "/usr/local/share/kubeadm/corvane/envcheck.sh"));
}

}  // namespace
}  // namespace corvane
