// The etcd manifest edit a rebuilt member needs before it starts; the file round trip runs through the
// fixEtcdYaml command in the integration tests.
#include "recovery/etcd_manifest.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvane::recovery {
namespace {

constexpr const char* kEtcdManifest =
    "spec:\n"
    "  containers:\n"
    "  - command:\n"
    "    - etcd\n"
    "    - --initial-cluster=etcd0=https://198.18.0.2:2380\n"
    "    - --initial-cluster-state=new\n"
    "    - --name=etcd0\n";

TEST(EtcdManifestTest, InitialClusterIsReplacedWhenTheCountMatchesAndAppendedOtherwise) {
  const std::string three = "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380,etcd2=https://198.18.0.4:2380";
  const std::string two = "etcd1=https://198.18.0.3:2380,etcd2=https://198.18.0.4:2380";
  struct Case {
    std::string cluster;
    std::size_t masters;
    std::string initial;
  } cases[] = {
      {three, 3, three},
      {two, 3, "etcd0=https://198.18.0.2:2380," + two},
      // A single entry for one master is a full replacement.
      {"etcd1=https://198.18.0.3:2380", 1, "etcd1=https://198.18.0.3:2380"},
      // Characters that mean something to a rewrite engine are copied as they are.
      {"a=\\1&$0", 1, "a=\\1&$0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    const std::string want = "spec:\n  containers:\n  - command:\n    - etcd\n    - --initial-cluster=" + c.initial +
                             "\n    - --initial-cluster-state=existing\n    - --name=etcd0\n";
    EXPECT_EQ(rewriteEtcdManifest(kEtcdManifest, c.cluster, c.masters), want);
  }
}

TEST(EtcdManifestTest, EveryMatchIsRewrittenAndTheStateAlwaysBecomesExisting) {
  const std::string text =
      "a --initial-cluster=x=https://1:2380\n"
      "b --initial-cluster-state=new\n"
      "c --initial-cluster=y=https://2:2380\n"
      "d --initial-cluster-state=existing\n"
      "e --initial-cluster-state=\n";
  // Two entries for three masters: every match takes the first existing value plus the new string.
  EXPECT_EQ(rewriteEtcdManifest(text, "p=1,q=2", 3),
            "a --initial-cluster=x=https://1:2380,p=1,q=2\n"
            "b --initial-cluster-state=existing\n"
            "c --initial-cluster=x=https://1:2380,p=1,q=2\n"
            "d --initial-cluster-state=existing\n"
            "e --initial-cluster-state=existing\n");
  EXPECT_EQ(rewriteEtcdManifest(text, "p=1", 1),
            "a --initial-cluster=p=1\nb --initial-cluster-state=existing\nc --initial-cluster=p=1\n"
            "d --initial-cluster-state=existing\ne --initial-cluster-state=existing\n");
  // No initial-cluster argument at all: only the state is touched.
  EXPECT_EQ(rewriteEtcdManifest("x --initial-cluster-state=new\n", "p=1,q=2", 3),
            "x --initial-cluster-state=existing\n");
}

// kubeadm writes no state argument for a cluster's first member (etcd then takes "new"): without one
// added, the first master rebuilt by a restore founds a cluster of its own and never joins.
TEST(EtcdManifestTest, AManifestWithoutAStateArgumentGetsOneAfterItsInitialCluster) {
  const std::string first =
      "spec:\n"
      "  containers:\n"
      "  - command:\n"
      "    - etcd\n"
      "    - --initial-advertise-peer-urls=https://198.18.0.2:2380\n"
      "    - --initial-cluster=etcd0=https://198.18.0.2:2380\n"
      "    - --name=etcd0\n";
  const std::string three = "etcd0=https://198.18.0.2:2380,etcd1=https://198.18.0.3:2380,etcd2=https://198.18.0.4:2380";
  EXPECT_EQ(rewriteEtcdManifest(first, three, 3),
            "spec:\n  containers:\n  - command:\n    - etcd\n"
            "    - --initial-advertise-peer-urls=https://198.18.0.2:2380\n"
            "    - --initial-cluster=" + three + "\n"
            "    - --initial-cluster-state=existing\n"
            "    - --name=etcd0\n");
  // The flag on the last line, without a line end.
  EXPECT_EQ(rewriteEtcdManifest("  - --initial-cluster=a=1", "b=2", 1),
            "  - --initial-cluster=b=2\n  - --initial-cluster-state=existing");
  // A state argument on the initial-cluster line itself goes with the rewrite to the line end; the
  // manifest had one, so no line is added (found by the manifest fuzz target).
  const std::string oneLine =
      rewriteEtcdManifest("  command: [--initial-cluster=a=1, --initial-cluster-state=new]\n", "b=2", 1);
  EXPECT_EQ(std::count(oneLine.begin(), oneLine.end(), '\n'), 1) << oneLine;
}

// A flag's value runs to the end of its line whatever bytes it holds; found by the manifest fuzz target
// (a byte that is not UTF-8 used to end the match early and leave the rest of the old value behind).
TEST(EtcdManifestTest, ValuesWithBytesThatAreNotUtf8AreReplacedToTheLineEnd) {
  const std::string text = "- --initial-cluster=etcd1=https://198.18.0.2::\xda" "2380\n- --initial-cluster-state=n\xff" "ew\n";
  EXPECT_EQ(rewriteEtcdManifest(text, "etcd3=https://198.18.0.4:2380", 1),
            "- --initial-cluster=etcd3=https://198.18.0.4:2380\n- --initial-cluster-state=existing\n");
  EXPECT_EQ(rewriteEtcdManifest(text, "etcd3=https://198.18.0.4:2380", 3),
            "- --initial-cluster=etcd1=https://198.18.0.2::\xda" "2380,etcd3=https://198.18.0.4:2380\n"
            "- --initial-cluster-state=existing\n");
}

}  // namespace
}  // namespace corvane::recovery
