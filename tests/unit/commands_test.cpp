// Every command word, visible or hidden, reaches a step that this build connects.
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/output.hpp"

namespace corvane::cli {
namespace {

struct Word {
  Words argv;                 // a valid command line for the word
  Handler Commands::*step;    // the step it must reach (nullptr: dry-run)
};

const std::vector<Word> kWords = {
    {{"corvane", "up", "ha.yaml"}, &Commands::up},
    {{"corvane", "dry-run", "ha-master"}, nullptr},
    {{"corvane", "backup"}, &Commands::dr},
    {{"corvane", "restore"}, &Commands::dr},
    {{"corvane", "image", "v1.13.12"}, &Commands::image},
    {{"corvane", "down"}, &Commands::down},
    {{"corvane", "down", "--skip"}, &Commands::down},
    {{"corvane", "update"}, &Commands::update},
    {{"corvane", "upgrade"}, &Commands::update},
    {{"corvane", "registry", "--to", "r", "--from", "s"}, &Commands::registry},
    {{"corvane", "addon", "list"}, &Commands::addon},
    {{"corvane", "join", "reg/k8s:v1.13.12"}, &Commands::join},
    {{"corvane", "-k"}, &Commands::keepalived},
    {{"corvane", "--keepalived"}, &Commands::keepalived},
    {{"corvane", "etcd", "status"}, &Commands::etcd},
    {{"corvane", "docker", "trypull", "r", "/p:1"}, &Commands::docker},
    {{"corvane", "kube"}, &Commands::kube},
    {{"corvane", "fixEtcdYaml", "/dir", "3"}, &Commands::fix_etcd_yaml},
    {{"corvane", "restoreEtcd", "/dir", "snap"}, &Commands::restore_etcd},
};

// A table whose every step records that it ran.
Commands Recording(std::vector<const Handler Commands::*>& ran, bool& dry_run_ran) {
  Commands c;
  for (const Word& w : kWords) {
    if (w.step == nullptr) continue;
    c.*w.step = [&ran, step = w.step](const Words&) {
      ran.push_back(step);
      return Ok();
    };
  }
  c.dry_run = [&dry_run_ran](const DryRunOptions&) -> Result<int> {
    dry_run_ran = true;
    return 0;
  };
  return c;
}

TEST(CommandsTest, EveryWordReachesAStepThisBuildConnects) {
  const Commands product = ProductCommands();
  for (const Word& w : kWords) {
    SCOPED_TRACE(w.argv[1]);
    std::vector<const Handler Commands::*> ran;
    bool dry_run_ran = false;
    olog::ScopedConsoleCapture quiet;
    ASSERT_EQ(Dispatch(w.argv, Recording(ran, dry_run_ran)), 0);
    if (w.step == nullptr) {
      EXPECT_TRUE(dry_run_ran);
      EXPECT_TRUE(ran.empty());
      EXPECT_TRUE(static_cast<bool>(product.dry_run));
      continue;
    }
    EXPECT_EQ(ran, std::vector<const Handler Commands::*>{w.step});
    EXPECT_TRUE(static_cast<bool>(product.*w.step)) << "no step connected";
  }
  // The certificate report decides its own exit status.
  EXPECT_TRUE(static_cast<bool>(product.certs));
  EXPECT_TRUE(static_cast<bool>(product.update_plan));
}

// The preview option, wherever it stands, reaches the preview and never the upgrade; its exit status is
// the preview's.
TEST(CommandsTest, ThePlanOptionNeverReachesTheUpgrade) {
  const std::vector<Words> plans = {
      {"corvane", "upgrade", "--plan"},
      {"corvane", "update", "--plan", "--json"},
      {"corvane", "upgrade", "--registry=reg.test/k8s", "--plan"},
      {"corvane", "update", "--plan-node-json", "1.13.5-1.0.2"},
  };
  for (const Words& argv : plans) {
    SCOPED_TRACE(argv[2]);
    bool upgraded = false;
    Words seen;
    Commands c;
    c.update = [&](const Words&) {
      upgraded = true;
      return Ok();
    };
    c.update_plan = [&](const Words& w) -> Result<int> {
      seen = w;
      return 1;
    };
    EXPECT_EQ(Dispatch(argv, c), 1);
    EXPECT_FALSE(upgraded);
    EXPECT_EQ(seen, Words(argv.begin() + 1, argv.end()));
  }
}

}  // namespace
}  // namespace corvane::cli
