// A test base with a fresh folder of its own that clears any fault plan the
// test set, so that no planned fault reaches the next test.
#pragma once

#include "platform/test_seams.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace keyloom::test {

template <class Base = testing::Test>
class FaultPlanTest : public Base {
protected:
    void TearDown() override { platform::set_fault_plan({}); }
    TempDir dir;
};

} // namespace keyloom::test
