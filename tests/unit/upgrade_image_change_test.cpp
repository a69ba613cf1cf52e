// The image-change check shared by the upgrade of this master and of the others.
#include "upgrade/image_change.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::upgrade {
namespace {

// Each row gives the kubelet version, the target version and the image version in use. It then
// gives whether the check succeeds, whether the control-plane images change, the release's etcd
// version, and text the console must contain. The third row counts as changed even though the base
// version is the same, because the image in use is v1.13.5. A kubelet version with no release part
// fails to split, and an unknown target version finds no match.
TEST(CheckImageChangeTest, DecisionRowAndFailureLines) {
  struct Case {
    std::string kubelet, target, in_use;
    bool ok, changed;
    std::string etcd, printed;
  } cases[] = {
      {"1.12.7-1.0.1", "1.13.12-1.0.1", "v1.12.7", true, true, "3.2.24-1", ""},
      {"1.13.12-1.0.1", "1.13.12-1.0.2", "v1.13.12", true, false, "3.2.24-1", ""},
      {"1.13.12-1.0.1", "1.13.12-1.0.2", "v1.13.5", true, true, "3.2.24-1", ""},
      {"1.12.7", "1.13.12-1.0.1", "v1.12.7", false, false, "",
       "PREFIX Failed to split rpm version 1.12.7 -2\n"},
      {"1.12.7-1.0.1", "1.15.0-1.0.1", "v1.12.7", false, false, "",
       "PREFIX Failed to find a matching kubernetes version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubelet + " -> " + c.target);
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    // "PREFIX " is the text that each failure line starts with, as the expected printed lines
    // show.
    auto got = checkImageChange(c.kubelet, c.target, c.in_use, "PREFIX ");
    // has_value() is compared with ok before the result is read, so the result's fields are only
    // used when a value is present.
    ASSERT_EQ(got.has_value(), c.ok) << console.out();
    if (c.ok) {
      EXPECT_EQ(got->changed, c.changed);
      EXPECT_EQ(got->release.Etcd, c.etcd);
    }
    // An empty expected string is found at position 0, so rows that succeed pass this check
    // whatever was printed.
    EXPECT_NE(console.out().find(c.printed), std::string::npos) << console.out();
  }
}

}  // namespace
}  // namespace corvane::upgrade
