/*
 * Checks that GetFiles lists only regular files whose names end exactly in the given
 * case-sensitive extension, leaving out directories, symlinks, FIFOs and longer suffixes, sorted
 * by name with their sizes, and that it fails when nothing matches or the directory is missing.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::utils {
namespace {
namespace fs = std::filesystem;

TEST(GetFilesTest, KeepsRegularFilesWithTheExactExtensionInNameOrder) {
  fs::path dir = fs::temp_directory_path() / ("getfiles-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub.tar");
  for (const char* name : {"b.tar", "a.tar", "c.TAR", "d.tar.gz", "e.tarx", "noext"}) std::ofstream(dir / name) << "x";
  fs::create_symlink(dir / "a.tar", dir / "link.tar");
  ::mkfifo((dir / "pipe.tar").c_str(), 0644);

  auto files = GetFiles(dir.string(), ".tar");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "a.tar");
  EXPECT_EQ((*files)[1].name, "b.tar");
  // Size is in bytes: each file holds the single character "x".
  EXPECT_EQ((*files)[0].size, 1u);

  auto none = GetFiles(dir.string(), ".rpm");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no files where found in" + dir.string());

  EXPECT_FALSE(GetFiles((dir / "missing").string(), ".tar"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::utils
