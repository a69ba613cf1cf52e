// The cluster's renewal as a sequence of steps: leftovers first, the backup before any change, then
// master by master with the cluster's health between them, and where a failure stops it.
#include "certs/renew_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/output.hpp"

namespace corvane::certs {
namespace {

// Stands in for the real steps. Each call appends its label and fails only when the label equals
// fail_at. An empty fail_at fails nothing, because no label is empty.
struct Recorder {
  std::vector<std::string> steps;
  std::string fail_at;  // the step that fails

  Status Record(std::string step) {
    steps.push_back(step);
    if (step == fail_at) return Fail("it failed");
    return Ok();
  }
  RenewSteps Steps() {
    return {.backup = [this](const std::string& location) { return Record("backup " + location); },
            .node_step = [this](const std::string& node,
                                std::string_view step) { return Record(node + " " + std::string(step)); },
            .cluster_healthy = [this] { return Record("healthy"); }};
  }
};

// Three nodes that are out of sorted order, with MyIp second. The expected order shows masters
// taken in list order, with the node itself not moved to the front.
config::ClusterConfig Cluster() {
  config::ClusterConfig c;
  c.Nodes = {"198.18.0.11", "198.18.0.10", "198.18.0.12"};
  c.MyIp = "198.18.0.10";
  return c;
}

TEST(RenewClusterTest, LeftoversThenTheBackupThenOneMasterAtATimeInTheDescriptionsOrder) {
  Recorder r;
  // Captures console output, so the INFO and SUCCESS messages can be checked.
  olog::ScopedConsoleCapture out;
  ASSERT_TRUE(RenewCluster(Cluster(), "/backups", r.Steps()));
  // A restart on each node clears leftovers before the backup. Then each master gets files,
  // restart and a health check before the next master starts.
  EXPECT_EQ(r.steps, (std::vector<std::string>{
                         "198.18.0.11 restart", "198.18.0.10 restart", "198.18.0.12 restart",  // leftovers
                         "backup /backups",
                         "198.18.0.11 files", "198.18.0.11 restart", "healthy",
                         "198.18.0.10 files", "198.18.0.10 restart", "healthy",
                         "198.18.0.12 files", "198.18.0.12 restart", "healthy"}));
  EXPECT_NE(out.out().find("[INFO] Renewing the certificates of 198.18.0.10\n"), std::string::npos);
  EXPECT_NE(out.out().find("[SUCCESS] Renewed the certificates of every master\n"), std::string::npos);
}

TEST(RenewClusterTest, AFailureStopsBeforeTheNextStepWithWhereItStopped) {
  struct Case {
    std::string fail_at;
    std::string error;
    std::string last_step;
  } cases[] = {
      {"backup /backups", "the backup into /backups failed; no certificate was renewed: it failed", "backup /backups"},
      {"198.18.0.10 restart",
       "certs renew stopped at 198.18.0.10: it failed; run the same command again to complete the renewal",
       "198.18.0.10 restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    Recorder r;
    r.fail_at = c.fail_at;
    olog::ScopedConsoleCapture out;
    // The renewal stops at the first failed step. The error says where it stopped, and the
    // recorded steps end with that step.
    Status st = RenewCluster(Cluster(), "/backups", r.Steps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(r.steps.back(), c.last_step);
    // When the backup fails, no node's files step ran.
    if (c.fail_at == "backup /backups") {
      for (const std::string& s : r.steps) EXPECT_EQ(s.find("files"), std::string::npos) << s;
    }
  }
  // A master whose cluster is not healthy afterwards stops the renewal before the next master.
  Recorder r;
  // The first health check fails. That leaves 3 leftover restarts, the backup, and one master's
  // files, restart and health check: 7 steps in all.
  r.fail_at = "healthy";
  olog::ScopedConsoleCapture out;
  ASSERT_FALSE(RenewCluster(Cluster(), "/backups", r.Steps()));
  EXPECT_EQ(r.steps.back(), "healthy");
  EXPECT_EQ(r.steps.size(), 7u);
}

}  // namespace
}  // namespace corvane::certs
