/*
 * Checks ParseDryRunOptions against tables of argument lists. Failing lists must give an exact
 * error text; accepted lists must give the expected value in each option field, compared one field
 * at a time. The Argv helper supplies the "corvane dry-run" prefix so that each case lists only
 * the words after it.
 */
#include "cli/dry_run_options.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

// Adds the program and command words first, so Argv({"node"}) gives three words, which matches
// "Len: 3" in the expected error.
std::vector<std::string> Argv(std::initializer_list<const char*> words) {
  std::vector<std::string> v = {"corvane", "dry-run"};
  v.insert(v.end(), words.begin(), words.end());
  return v;
}

// The counts in the messages include "corvane dry-run". For example, master plus five more words
// is eight words and gets the count message, not a message naming one word.
TEST(DryRunOptionsTest, Errors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"corvane", "dry-run"}, "Invalid Arguments Args: [corvane dry-run], Len: 2"},
      {Argv({"master", "a", "b", "c", "d", "e"}), "Invalid Arguments Args: [corvane dry-run master a b c d e], Len: 8"},
      {Argv({"node"}), "dry-run needs either [master|ha-master] or [client]: Args: [corvane dry-run node], Len: 3"},
      {Argv({"Master"}), "dry-run needs either [master|ha-master] or [client]: Args: [corvane dry-run Master], Len: 3"},
      {Argv({"master", "--skip"}),
       "The option --skip has been removed for this command(dry-run). Please use --assume=yes instead"},
      {Argv({"ha-master", "--keepalived=  "}), "options expect a valid IP address (--keepalived=x.x.x.x)"},
      {Argv({"master", "--assume"}), "Invalid argument detected [corvane dry-run master --assume], --assume"},
      {Argv({"master", "--port"}), "Invalid argument detected [corvane dry-run master --port], --port"},
      {Argv({"master", "IPVS"}), "Invalid argument detected [corvane dry-run master IPVS], IPVS"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, before error() is read from a
  // success.
  for (const Case& c : cases) {
    auto r = ParseDryRunOptions(c.argv);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Repeated flags keep their first value, as these cases show: "--port=8443 --port=x" keeps 8443,
// and "yes" then "no" keeps assume. A port of "abc" gives "6443". Values are trimmed, so " 8443 "
// gives "8443".
TEST(DryRunOptionsTest, OptionsInOrder) {
  struct Case {
    std::vector<std::string> argv;
    DryRunOptions want;
  } cases[] = {
      {Argv({"worker"}), {.node_type = "worker"}},
      {Argv({"master", "--port=abc"}), {.node_type = "master", .port = "6443"}},
      {Argv({"master", "--port= 8443 "}), {.node_type = "master", .port = "8443"}},
      {Argv({"master", "--port=8443", "--port=x"}), {.node_type = "master", .port = "8443"}},
      {Argv({"client", "ipvs"}), {.node_type = "client", .ipvs = true}},
      {Argv({"master", "--assume= YES "}), {.node_type = "master", .assume = true}},
      {Argv({"master", "--assume=Y"}), {.node_type = "master", .assume = true}},
      {Argv({"master", "--assume=yes", "--assume=no"}), {.node_type = "master", .assume = true}},
      {Argv({"master", "--assume=no"}), {.node_type = "master"}},
      {Argv({"ha-master", "--keepalived= 10.0.0.9", "ipvs", "--assume=y", "--port=1"}),
       {.node_type = "ha-master", .port = "1", .ipvs = true, .keepalived = true, .vip = "10.0.0.9", .assume = true}},
  };
  for (const Case& c : cases) {
    auto r = ParseDryRunOptions(c.argv);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->node_type, c.want.node_type);
    EXPECT_EQ(r->port, c.want.port);
    EXPECT_EQ(r->ipvs, c.want.ipvs);
    EXPECT_EQ(r->keepalived, c.want.keepalived);
    EXPECT_EQ(r->vip, c.want.vip);
    EXPECT_EQ(r->assume, c.want.assume);
  }
}

}  // namespace
}  // namespace corvane::cli
