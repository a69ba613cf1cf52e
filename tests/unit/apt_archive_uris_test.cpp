// scripts/apt-archive-uris: the archives apt is set up with, from both source file formats, in the
// order apt reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/fakes/command.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The script runs under bash with root as its only argument, and it must exit with status 0; its
// stdout is returned as is.
std::string UrisUnder(const fs::path& root) {
  testing::RunResult r =
      testing::RunToCompletion({"bash", std::string(CORVANE_SOURCE_DIR) + "/scripts/apt-archive-uris", root.string()});
  EXPECT_EQ(r.status, 0) << root << "\n" << r.err;
  return r.out;
}

TEST(AptArchiveUrisTest, BinaryArchivesOfEveryEnabledSourceInAptsOrder) {
  char tmpl[] = "/tmp/apt-uris-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "etc/apt/sources.list.d");
  // Comment lines and deb-src lines give nothing. Bracketed options are skipped and leading blanks
  // are accepted. A trailing slash is kept, as two.test shows.
  std::ofstream(root / "etc/apt/sources.list") << "# deb http://commented.test/debian bookworm main\n"
                                                   "deb [arch=amd64 signed-by=/k.gpg] http://one.test/debian bookworm main\n"
                                                   "deb-src http://source-only.test/debian bookworm main\n"
                                                   "  deb https://two.test/debian/ bookworm-updates main\n";
  // In the stanza format, one URIs line may hold several archives. A stanza whose Types holds only
  // deb-src gives nothing, and neither does one with "Enabled: no".
  std::ofstream(root / "etc/apt/sources.list.d/b.sources") << "Types: deb deb-src\n"
                                                               "# a comment inside a stanza\n"
                                                               "URIs: http://four.test/debian http://five.test/d\n"
                                                               "Suites: bookworm\n"
                                                               "Components: main\n"
                                                               "\n"
                                                               "Types: deb-src\n"
                                                               "URIs: http://source-only.test/debian\n"
                                                               "\n"
                                                               "Types: deb\n"
                                                               "Enabled: no\n"
                                                               "URIs: http://disabled.test/debian\n";
  // Expected order: sources.list first, then the sources.list.d files by name, so a.list's three
  // comes before b.sources's four and five.
  std::ofstream(root / "etc/apt/sources.list.d/a.list") << "deb http://three.test/debian bookworm main\n";
  // A file whose name ends in .disabled is not read.
  std::ofstream(root / "etc/apt/sources.list.d/c.sources.disabled") << "Types: deb\nURIs: http://ignored.test/x\n";
  EXPECT_EQ(UrisUnder(root),
            "http://one.test/debian\nhttps://two.test/debian/\nhttp://three.test/debian\nhttp://four.test/debian\n"
            "http://five.test/d\n");

  // Without any source file there is nothing to print.
  fs::remove_all(root / "etc/apt");
  // With no etc/apt at all, the script still exits with status 0 and prints nothing.
  EXPECT_EQ(UrisUnder(root), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane
