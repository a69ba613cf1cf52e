/*
 * Checks PrintRelImage's console listing for a pre-1.12 row. Component names carry an -amd64
 * suffix, except flannel, whose tag gets it instead, and the dashboard, which gets none. Rows with
 * no DNS values print no DNS lines at all.
 */
#include "release/image_command.hpp"

#include <gtest/gtest.h>

#include "console/output.hpp"
#include "release/catalogue.hpp"

namespace corvane::release {
namespace {

TEST(PrintRelImageTest, ReleasesBefore112CarryTheArchitectureAndEmptyDnsLinesAreLeftOut) {
  olog::ScopedConsoleCapture console;
  // KubeDNS and CoreDNS are left empty, which is what keeps the DNS lines out of the listing.
  PrintRelImage(Image{.Release = "v1.11.3",
                      .LastestImageTag = "v1.11.3",
                      .Pause = "3.1",
                      .Etcd = "3.2.18",
                      .Flannel = "v0.10.0",
                      .Dashboard = "v1.8.3"});
  EXPECT_EQ(console.out(),
            "Images used for release [v1.11.3]\n"
            "========================\n"
            "kube-proxy-amd64:v1.11.3\n"
            "kube-scheduler-amd64:v1.11.3\n"
            "kube-apiserver-amd64:v1.11.3\n"
            "pause-amd64:3.1\n"
            "etcd-amd64:3.2.18\n"
            "flannel:v0.10.0-amd64\n"
            "kubernetes-dashboard:v1.8.3\n");
}

}  // namespace
}  // namespace corvane::release
