// A test fixture that fails every test which leaves engine objects alive.
#pragma once

#include <gtest/gtest.h>

#include "core/object/com_object.h"

namespace lode::engine::test {

class LiveObjects : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = ComObject::LiveCount(); }
  void TearDown() override { EXPECT_EQ(ComObject::LiveCount(), baseline_) << "engine objects leaked"; }
  // Engine objects made since SetUp and still alive.
  int64_t Live() const { return ComObject::LiveCount() - baseline_; }

 private:
  int64_t baseline_ = 0;
};

}  // namespace lode::engine::test
