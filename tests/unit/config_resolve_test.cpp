// The steps of reading a description: Parse (text to Configuration) and Resolve (which node this is).
#include "config/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::config {
namespace {


// A host holding 198.18.0.2 and the virtual IP 198.18.0.100 on eth0, loopback on lo.
const std::vector<net::InterfaceAddrs> kHost = {
    {"lo", {"127.0.0.1/8", "::1/128"}},
    {"eth0", {"198.18.0.2/24", "198.18.0.100/32", "2001:db8::2/64"}},
};

Configuration Listing(std::vector<std::string> nodes, std::string vip = "198.18.0.100") {
  return Configuration{.Clusters = {Cluster{.VipIp = std::move(vip), .Nodes = std::move(nodes), .Image = "reg/k8s"}}};
}

TEST(ResolveTest, DecidesWhichListedNodeThisHostIs) {
  struct Case {
    std::string name;
    std::vector<std::string> nodes;
    std::string my_ip;
    std::vector<std::string> want;
  } cases[] = {
      {"first", {"198.18.0.2", "198.18.0.3", "198.18.0.4"}, "198.18.0.2", {"198.18.0.2", "198.18.0.3", "198.18.0.4"}},
      {"middle swaps with the first", {"198.18.0.3", "198.18.0.2", "198.18.0.4"}, "198.18.0.2",
       {"198.18.0.2", "198.18.0.3", "198.18.0.4"}},
      {"last swaps with the first", {"198.18.0.3", "198.18.0.4", "198.18.0.2"}, "198.18.0.2",
       {"198.18.0.2", "198.18.0.4", "198.18.0.3"}},
      // The host holds the virtual IP, which is no node: the listed address it holds is.
      {"the virtual IP is not the node", {"198.18.0.5", "198.18.0.2", "198.18.0.6"}, "198.18.0.2",
       {"198.18.0.2", "198.18.0.5", "198.18.0.6"}},
      {"no listed address is local", {"198.18.0.3", "198.18.0.4", "198.18.0.5"}, "",
       {"198.18.0.3", "198.18.0.4", "198.18.0.5"}},
      {"an address listed twice stays twice", {"198.18.0.3", "198.18.0.2", "198.18.0.2"}, "198.18.0.2",
       {"198.18.0.2", "198.18.0.3", "198.18.0.2"}},
      // Compared as addresses: a prefix of a held address, a host name or an address with a prefix
      // length is not this host; an IPv6 address written another way is.
      {"a prefix of a held address", {"198.18.0.20", "198.18.0.3", "198.18.0.4"}, "",
       {"198.18.0.20", "198.18.0.3", "198.18.0.4"}},
      {"names are never this host", {"localhost", "master-2", "198.18.0.4"}, "", {"localhost", "master-2", "198.18.0.4"}},
      {"an address with a prefix length", {"198.18.0.2/24", "198.18.0.3", "198.18.0.4"}, "",
       {"198.18.0.2/24", "198.18.0.3", "198.18.0.4"}},
      {"IPv6 in another spelling", {"2001:db8::3", "2001:0db8:0:0::2", "2001:db8::4"}, "2001:0db8:0:0::2",
       {"2001:0db8:0:0::2", "2001:db8::3", "2001:db8::4"}},
  };
  for (const Case& tc : cases) {
    auto got = Resolve(Listing(tc.nodes), kHost);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().text();
    EXPECT_EQ(got->MyIp, tc.my_ip) << tc.name;
    EXPECT_EQ(got->Nodes, tc.want) << tc.name;
    EXPECT_FALSE(got->SingleMaster) << tc.name;
  }
}

TEST(ResolveTest, AHostWithoutInterfacesIsNoNode) {
  auto got = Resolve(Listing({"127.0.0.1"}), {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MyIp, "");
  EXPECT_TRUE(got->SingleMaster);
}

// What every flow reads is normalised here, once: the defaults and the image location.
TEST(ResolveTest, GivesTheNormalisedValues) {
  Configuration d = Listing({"198.18.0.2"});
  d.Clusters[0].Image = "reg/k8s/";
  auto got = Resolve(d, kHost);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Image, "reg/k8s");
  EXPECT_EQ(got->PodCIDR, "10.244.0.0/16");
  EXPECT_EQ(got->ApiBindPort, "6443");
  EXPECT_EQ(got->KproxyMode, "iptables");
  EXPECT_TRUE(got->CoreDNS);
  EXPECT_TRUE(got->SingleMaster);

  d.Clusters[0].Features = "istio=true";
  d.Clusters[0].ImageVersion = "v1.11.3";
  auto refused = Resolve(d, kHost);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "this feature [istio] requires minimum [v1.12.0] version");
}

TEST(ParseTest, DecodesWithoutTouchingConsoleOrLog) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto got = Parse("clusters:\n- name: c\n  vip: 198.18.0.100\n  nodes: [198.18.0.2, 198.18.0.3]\n  image: reg/k8s/\n"
                   "  coredns: false\nmax_replicas: 3\n");
  ASSERT_TRUE(got.has_value()) << got.error().Describe("text");
  // Parse keeps the text as written; normalising is Resolve's.
  const Configuration want{.Clusters = {Cluster{.Name = "c", .VipIp = "198.18.0.100",
                                                .Nodes = {"198.18.0.2", "198.18.0.3"}, .Image = "reg/k8s/",
                                                .CoreDNS = false}},
                           .MaxReplicas = 3};
  EXPECT_EQ(*got, want);
  auto bad = Parse("clusters:\n- image: [a]\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(log.text(), "");
}

TEST(ParseTest, ErrorsKeepTheirPosition) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"clusters:\n- image: [a, b]\n", "ha.yaml: line 2, column 10: \"image\" must be a text, not a list"},
      {"clusters:\n- nodes: [[198.18.0.2]]\n", "ha.yaml: line 2, column 11: \"nodes\" must be a text, not a list"},
      {"- a\n", "ha.yaml: line 1, column 1: the document must be a mapping, not a list"},
      {"max_replicas: three\n", "ha.yaml: line 1, column 15: \"max_replicas\" must be an integer between"},
      {"clusters:\n- nodes: [198.18.0.2\n", "ha.yaml: line "},
  };
  for (const Case& tc : cases) {
    auto got = Parse(tc.text);
    ASSERT_FALSE(got.has_value()) << tc.text;
    EXPECT_TRUE(got.error().Describe("ha.yaml").starts_with(tc.want)) << got.error().Describe("ha.yaml");
  }
  // A failure without a place, as for a text over the size limit, names the source only.
  auto huge = Parse(std::string(2 << 20, '#'));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().line, 0);
  EXPECT_THAT(huge.error().Describe("ha.yaml"), ::testing::StartsWith("ha.yaml: YAML text of "));
}

}  // namespace
}  // namespace corvane::config
