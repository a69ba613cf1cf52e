// The multi-master lab's stand-ins (tests/harness/lab/standins/) are shell scripts that shellcheck
// accepts for the shell their first line names (POSIX sh, or bash where builtins save processes),
// following the library they source; a broken stand-in would otherwise show only as a lab test
// failing far from its cause.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/runner.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

TEST(LabStandinsTest, EveryStandInIsShellThatShellcheckAccepts) {
  const std::string dir = std::string(CORVANE_SOURCE_DIR) + "/tests/harness/lab/standins";
  std::vector<std::string> scripts;
  for (const auto& e : std::filesystem::directory_iterator(dir)) scripts.push_back(e.path().filename().string());
  ASSERT_GE(scripts.size(), 7u);
  for (const std::string& script : scripts) {
    std::ifstream in(dir + "/" + script);
    std::string first;
    std::getline(in, first);
    const std::string shell = first == "#!/bin/bash" ? "bash" : "sh";
    // lib.sh is sourced, not run: it has no first line of its own.
    EXPECT_TRUE(first == "#!/bin/sh" || first == "#!/bin/bash" || script == "lib.sh") << script << ": " << first;
    auto syntax = exec::Run(60, shell, {"-n", dir + "/" + script});
    EXPECT_TRUE(syntax.ok()) << script << ": " << utils::Join(syntax.err, "\n");
    // Run from the directory so that "source=lib.sh" directives resolve.
    auto check = exec::Run(60, "sh", {"-c", "cd \"$1\" && shellcheck -x --shell=\"$3\" \"$2\"", "sh", dir, script, shell});
    EXPECT_TRUE(check.ok()) << script << ":\n" << utils::Join(check.out, "\n");
  }
}

}  // namespace
}  // namespace corvane
