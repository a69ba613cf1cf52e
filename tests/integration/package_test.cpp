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

}  // namespace
}  // namespace corvane
