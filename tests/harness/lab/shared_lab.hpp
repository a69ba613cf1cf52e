// A suite whose cases share one lab: built when the suite starts, with what every case needs done first
// (an `up`, a backup, ...), and removed when the suite ends. A suite derives from SharedLabSuite<Itself>
// and declares
//   static LabOptions Options();
// and, when its cases need more than a started lab,
//   static std::string Prepare(MultiMasterLab& lab);   // "" when ready, else what failed
// Every case then starts only when the lab came up and the preparation succeeded, with the reason
// otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/lab/multi_master_lab.hpp"

namespace corvane::testing {

template <typename Suite>
class SharedLabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = std::make_unique<MultiMasterLab>(Suite::Options());
    if (lab_->ok()) prepare_failure_ = Suite::Prepare(*lab_);
  }
  static void TearDownTestSuite() { lab_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(lab_->ok()) << lab_->why();
    ASSERT_EQ(prepare_failure_, "");
  }

  // Nothing beyond a started lab, unless the suite says otherwise.
  static std::string Prepare(MultiMasterLab&) { return ""; }

  static inline std::unique_ptr<MultiMasterLab> lab_;
  static inline std::string prepare_failure_;
};

}  // namespace corvane::testing
