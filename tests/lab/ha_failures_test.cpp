// `up` of three masters on the lab (tests/harness/lab/) when something goes wrong: a master that fails
// the pre-flight, a master whose join fails, a master that never registers. Each case runs `up` afresh
// on one shared lab (up starts with a teardown of every master) and clears its fault afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"

namespace corvane {
namespace {

using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;


class HaFailuresTest : public testing::SharedLabSuite<HaFailuresTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = 3, .workers = 0}; }

 protected:
  void TearDown() override {
    for (int n = 0; n < lab_->nodes(); ++n) {
      lab_->ClearFaults(n);
      lab_->tools(n).Healthy();
    }
  }
};

TEST_F(HaFailuresTest, AMasterFailingThePreflightStopsUpBeforeAnyChange) {
  // The third master's firewall keeps the etcd ports closed.
  lab_->tools(2).SetOpenPorts({"6443/tcp", "10250/tcp", "10251/tcp", "10252/tcp", "10255/tcp", "8472/udp"});
  RunResult r = lab_->Up();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Has(r.out, lab_->address(2))) << r.out;
  // The first master only tore itself down; no kubeadm ran anywhere else and no other master changed.
  EXPECT_EQ(lab_->CallsOf(0, "kubeadm"), (std::vector<std::string>{"kubeadm reset --force"}));
  for (int m = 1; m < 3; ++m) EXPECT_TRUE(lab_->CallsOf(m, "kubeadm").empty()) << "master " << m;
  EXPECT_FALSE(lab_->box(0).Exists("/etc/keepalived/keepalived.conf"));
}

TEST_F(HaFailuresTest, AFailedMasterJoinStopsUpAndKeepsTheTokenOutOfTheLog) {
  lab_->SetFault(1, "join-fails", "error execution phase preflight: the lab refused this join");
  RunResult r = lab_->Up();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "[ERROR]  error execution phase preflight: the lab refused this join\n")) << r.out;
  // The master join command carries the token's secret; nothing a local user can read may.
  const std::string secret = lab_->options().token.substr(7);
  const std::string log = lab_->ProductLog(0);
  EXPECT_TRUE(Has(log, "[Info] Stdout: ")) << log;
  EXPECT_FALSE(Has(log, secret)) << log;
}

TEST_F(HaFailuresTest, AMasterThatNeverRegistersFailsTheMasterCount) {
  lab_->SetFault(2, "no-register");
  RunResult r = lab_->Up();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("[ERROR] Some nodes failed to setup, expecting 3, current available nodes [master-0 "
                              "master-1], please re-check nodes and re-run setup\n"))
      << r.out;
}

}  // namespace
}  // namespace corvane
