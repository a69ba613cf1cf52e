// The direction of dependencies between the product's directories: a lower layer never includes a
// header of a layer above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The project headers a directory's files include ("dir/name.hpp"), as "file: include" lines.
std::vector<std::string> IncludesOf(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "src" / dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#include \"")) continue;
      found.push_back(entry.path().filename().string() + ": " + line.substr(10, line.find('"', 10) - 10));
    }
  }
  return found;
}

TEST(LayeringTest, LowerLayersIncludeNothingAbove) {
  struct Rule {
    std::string dir;
    std::vector<std::string> may_include;  // directory prefixes, besides the directory itself
  } rules[] = {
      {"console", {}},
      {"util", {"console/"}},
      // The tar reader and unpacker know nothing of what the archives hold.
      {"tar", {"console/", "util/", "paths.hpp"}},
      {"registry", {"console/", "util/", "docker/", "config/", "checks/", "release/", "exec/", "paths.hpp"}},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.dir);
    const std::vector<std::string> includes = IncludesOf(r.dir);
    EXPECT_FALSE(includes.empty());
    for (const std::string& inc : includes) {
      const std::string header = inc.substr(inc.find(": ") + 2);
      bool allowed = header.starts_with(r.dir + "/");
      for (const std::string& prefix : r.may_include) allowed = allowed || header.starts_with(prefix);
      EXPECT_TRUE(allowed) << inc;
    }
  }
}

}  // namespace
}  // namespace corvane
