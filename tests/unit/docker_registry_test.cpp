// The pure pieces of registry migration: location cleaning and the archive filter.
#include <gtest/gtest.h>

#include "console/output.hpp"
#include "harness/docker_engine.hpp"
#include "registry/registry.hpp"

namespace corvane::registry {
namespace {

TEST(RegURLCleanTest, SingleSlashBetweenLocationAndPath) {
  struct Case {
    const char *from, *to, *path;
    CleanURLs want;
  } cases[] = {
      {"src.test/k8s/", "dst.test/mirror/", "etcd:3.2.24", {"src.test/k8s", "dst.test/mirror", "src.test/k8s/etcd:3.2.24"}},
      {"src.test/k8s", "dst.test", "/pause:3.1", {"src.test/k8s", "dst.test", "src.test/k8s/pause:3.1"}},
      {"src.test//", "dst.test", "a:1", {"src.test/", "dst.test", "src.test//a:1"}},  // only one slash goes
  };
  for (const auto& c : cases) {
    CleanURLs got = RegURLClean(c.from, c.to, c.path);
    EXPECT_EQ(got.from, c.want.from);
    EXPECT_EQ(got.to, c.want.to);
    EXPECT_EQ(got.source, c.want.source);
  }
}

TEST(K8sFilterTest, ComponentOrderOnlyExactNames) {
  std::vector<utils::FileEntry> files;
  for (const char* n : {"pause.tar", "zz.tar", "etcd.tar", "etcd-old.tar", "coredns.tar", "k8s-dns-dnsmasq-nanny.tar"}) {
    files.push_back({.name = n});
  }
  EXPECT_EQ(k8sFilter(files), (std::vector<std::string>{"coredns.tar", "etcd.tar", "pause.tar", "k8s-dns-dnsmasq-nanny.tar"}));

  testing::ScopedEnv debug("DEBUG", "1");
  olog::ScopedConsoleCapture console;
  k8sFilter({{.name = "etcd.tar"}});
  EXPECT_NE(console.out().find("missing files: kube-proxy\n"), std::string::npos);
  EXPECT_EQ(console.out().find("missing files: etcd\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::registry
