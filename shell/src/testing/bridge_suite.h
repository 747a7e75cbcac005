// One test bridge for a whole suite (starting it costs a process): a suite's
// fixture derives from BridgeSuite and its tests call bridge_.
//
//   class RecoverFiles : public kd::testing::BridgeSuite {};
//   TEST_F(RecoverFiles, ...) { auto r = bridge_->invoke(...); }
#pragma once

#include <gtest/gtest.h>

#include "testing/bridge_client.h"

namespace kd::testing {

class BridgeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bridge_ = new BridgeClient(); }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(bridge_->ok()) << bridge_->start_error(); }
  static inline BridgeClient* bridge_ = nullptr;
};

}  // namespace kd::testing
