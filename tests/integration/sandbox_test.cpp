// The sandbox itself: stand-ins record their calls where the test reads them, and node paths written
// inside land in the scratch layer, not on the machine.
#include "harness/hosts/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::testing {
namespace {

TEST(SandboxTest, StandInCallsAndNodeWritesAreSeenOutside) {
  Sandbox box;
  box.AddStandIn("kubeadm", "echo state > \"$STATE/seen\"; echo v1.13.5");
  RunResult r = box.RunCommand({"sh", "-c", "kubeadm version -o short && mkdir -p /etc/kubernetes && echo x > /etc/kubernetes/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "v1.13.5\n");
  EXPECT_EQ(box.Calls(), std::vector<std::string>{"kubeadm version -o short"});
  EXPECT_TRUE(std::filesystem::exists(box.StateDir() + "/seen"));
  EXPECT_EQ(box.ReadFile("/etc/kubernetes/y"), "x\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/kubernetes/y"));
}

}  // namespace
}  // namespace corvane::testing
