/*
 * Table tests of VersionCompare and RpmVersionCompare, which give 1, 0 or -1 for greater, equal or
 * smaller, and -2 when either side cannot be parsed; an RPM version that will not split is also
 * reported on the console and in the log.
 */
#include "util/version.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::utils {
namespace {

TEST(VersionCompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.12.10", "v1.12.7", 1},
      {"v1.12.7", "v1.12.10", -1},
      {"1.13", "1.13.5", 0},
      {"1.12.x", "1.12.1", -2},
      {"1.12.1", "1.12.x", -2},
      {"1.12.5-rc1", "1.12.5", 0},
      {"v1.12.7", "1.12.7-1", 0},
      {"1", "1.0", -2},
      {"1.2.3.4", "1.2.3", -2},
      {"vv1.2", "1.2", -2},
      {"", "1.2", -2},
      {"1.100.0", "1.99.0", 1},
      {"1.012", "1.12", 0},
      {"2.0", "10.0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RpmVersionCompareTest, Table) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.12.10-1.0.10", "1.12.10-1.0.9", 1},
      {"v1.12.10-1.0.9", "1.12.10-1.0.10", -1},
      {"1.13.5-1.0.1", "1.12.10-9.9.9", 1},
      {"1.12.10-1.0.10", "1.12.10-1.0.10", 0},
      {"2.1.8-2.1.8.el7", "2.1.8-2.1.8.el7", -2},
      {"1.12.10", "1.12.10-1", -2},
      {"1.12.10-1-1", "1.12.10-1", -2},
  };
  for (const Case& c : cases) EXPECT_EQ(RpmVersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RpmVersionCompareTest, UnsplittableVersionIsReportedOnConsoleAndLog) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  // The message names the side that failed, with its "v" stripped.
  EXPECT_EQ(RpmVersionCompare("v1.12.10", "1.0-1"), -2);
  const std::string msg =
      "Failed to split version. Expected RPM version to be in the format: U.V.W-X.Y.Z but received 1.12.10\n";
  EXPECT_EQ(console.out(), msg);
  EXPECT_TRUE(log.text().ends_with(msg));
  auto parts = GetRpmVersionParts("v1.12.10-1.0.10");
  // A status of 0 is the successful split, with the "v" removed from the version part.
  EXPECT_EQ(parts.status, 0);
  EXPECT_EQ(parts.version, "1.12.10");
  EXPECT_EQ(parts.release, "1.0.10");
}

}  // namespace
}  // namespace corvane::utils
