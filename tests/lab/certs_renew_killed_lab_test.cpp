// `corvane certs renew` on a three-master lab with a worker, killed at each master's restart in turn and
// where another master's files step writes its marker: the same command again completes the renewal and
// leaves the cluster whole. A lab of its own, beside certs_renew_lab_test.cpp's.
#include <iostream>
#include <string>
#include <vector>

#include "certs_renew_lab.hpp"

namespace corvane {
namespace {

using namespace certs_lab;  // NOLINT(google-build-using-namespace): the lab's names, in its own suites only

class CertsRenewKilledLabTest : public CertsRenewLab<CertsRenewKilledLabTest> {};

// A renewal killed on each master's restart in turn while its manifests are held out, and one killed where
// another master's files step writes its marker; the same command again completes the renewal.
TEST_F(CertsRenewKilledLabTest, KilledRenewalCompletesWhenRunAgain) {
  struct Cut {
    std::string name;
    int watched;
    std::string condition;
  };
  std::vector<Cut> cuts;
  for (int m = 0; m < kMasters; ++m) {
    cuts.push_back({"master " + std::to_string(m) + "'s restart, manifests held", m,
                    std::string("ls ") + kWorkDir + "/held/ 2>/dev/null | grep -q yaml"});
  }
  cuts.push_back({"the second master's marker", 1, std::string("test -f ") + kWorkDir + "/stage"});
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const auto before = AllFingerprints();
    MultiMasterLab::KilledRun killed =
        lab_->CorvaneKilledWhen(0, {"certs", "renew", backups_}, cut.watched, cut.condition);
    ASSERT_TRUE(killed.killed) << killed.result.out << killed.result.err;
    EXPECT_FALSE(Has(killed.result.out, "[SUCCESS]")) << killed.result.out;
    const RunResult left = lab_->Shell(cut.watched, std::string("cat ") + kWorkDir + "/stage; ls " + kWorkDir + "/held");
    std::cout << cut.name << ": left " << left.out << "\n";
    // A step another master ran for the killed run over SSH goes on to its end; the next run's step there
    // waits for it.
    ExpectRunAgainCompletes(before);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace corvane
