// The image command end to end: the real binary in a sandbox, with the registry script written into it.
#include <gtest/gtest.h>

#include "demo/intro_steps.hpp"

#include "harness/hosts/sandbox.hpp"

namespace corvane {
namespace {

using testing::RunResult;
using testing::Sandbox;

const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";

std::string Images(const std::string& tag, const std::string& dns, const std::string& etcd) {
  return "Images used for release [v1.12.10]\n"
         "========================\n"
         "kube-proxy:" + tag + "\n"
         "kube-scheduler:" + tag + "\n"
         "kube-apiserver:" + tag + "\n"
         "pause:3.1\n"
         "etcd:" + etcd + "\n"
         "flannel:v0.10.0-1\n"
         "k8s-dns-sidecar:" + dns + "\n"
         "k8s-dns-kube-dns:" + dns + "\n"
         "k8s-dns-dnsmasq-nanny:" + dns + "\n"
         "coredns:1.3.1\n"
         "kubernetes-dashboard:v1.10.1-1\n";
}

// Package tools record any call, so a test can show the command never asks for packages.
void AddPackageTools(const Sandbox& box) {
  box.AddStandIn("rpm", "echo \"package $2 is not installed\"; exit 1");
  box.AddStandIn("yum", "echo 'Error: No matching Packages to list' >&2; exit 1");
}

// The demonstration's image steps show what their titles promise.
TEST(ImageCommandTest, DemonstrationStepsShowWhatTheySay) {
  Sandbox box;
  int shown = 0;
  for (const demo::Step& step : demo::IntroSteps()) {
    if (step.args.empty() || step.args[0] != "image") continue;
    SCOPED_TRACE(step.title);
    RunResult r = box.Run(step.args);
    const bool supported = step.title.find("does not support") == std::string::npos;
    EXPECT_EQ(r.status, supported ? 0 : 1) << r.out;
    EXPECT_EQ(r.out.find("release not found") == std::string::npos, supported) << r.out;
    EXPECT_EQ(r.out.find("Images used for release [" + step.args[1] + "]") != std::string::npos, supported) << r.out;
    ++shown;
  }
  EXPECT_EQ(shown, 2);
}

TEST(ImageCommandTest, PrintsTheCurrentBuildOfARelease) {
  Sandbox box;
  AddPackageTools(box);
  for (std::string typed : {"1.12.10", "v1.12.10"}) {
    RunResult r = box.Run({"image", typed});
    EXPECT_EQ(r.status, 0) << typed;
    EXPECT_EQ(r.out, kWarning + Images("v1.12.10-1", "1.14.13", "3.2.24-1")) << typed;
  }

  RunResult r = box.Run({"image", "v1.14.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kWarning +
                       "Images used for release [v1.14.3]\n"
                       "========================\n"
                       "kube-proxy:v1.14.3\n"
                       "kube-scheduler:v1.14.3\n"
                       "kube-apiserver:v1.14.3\n"
                       "pause:3.1\n"
                       "etcd:3.3.10\n"
                       "flannel:v0.10.0\n"
                       "k8s-dns-sidecar:1.14.13\n"
                       "k8s-dns-kube-dns:1.14.13\n"
                       "k8s-dns-dnsmasq-nanny:1.14.13\n"
                       "coredns:1.3.1\n"
                       "kubernetes-dashboard:v1.10.1\n");
  EXPECT_TRUE(box.Calls().empty()) << box.Calls().front();
}

TEST(ImageCommandTest, RegistryScriptRaisesTheCurrentBuild) {
  Sandbox box;
  AddPackageTools(box);
  // grep takes the K8S_VERSION line and the five after it: the pause setting below them is not read. Newer
  // values raise the row, an older flannel does not, and an etcd equal up to its "-" build suffix replaces.
  box.WriteFile("/usr/bin/kubeadm-registry.sh",
                "#!/bin/sh\n"
                "set -e\n"
                "K8S_VERSION=v1.12.10-2\n"
                "DNS_VERSION=1.14.15\n"
                "FLANNEL_VERSION=v0.9.1\n"
                "# images\n"
                "\n"
                "ETCD_VERSION=3.2.24\n"
                "PAUSE_VERSION=3.2\n",
                0755);
  RunResult r = box.Run({"image", "1.12.10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kWarning + Images("v1.12.10-2", "1.14.15", "3.2.24"));
}

TEST(ImageCommandTest, DeprecatedOrUnknownReleaseFails) {
  Sandbox box;
  AddPackageTools(box);
  for (std::string typed : {"1.13.5", "v1.12.6", "1.15.0"}) {
    RunResult r = box.Run({"image", typed});
    EXPECT_EQ(r.status, 1) << typed;
    EXPECT_EQ(r.out, kWarning + "\n[ERROR] " + typed + " release not found\n");
  }
  EXPECT_NE(box.ReadFile("/var/log/corvane").find("release not found"), std::string::npos);
}

}  // namespace
}  // namespace corvane
