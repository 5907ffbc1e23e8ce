// The emulator's count of SetVariable calls that leave the store as it was.
#include <gtest/gtest.h>

#include "tests/support/emulator_fixture.h"

TEST_F(EmulatorTest, UnchangedWritesCountsWritesThatLeaveTheStoreAsItWas) {
  const std::vector<uint8_t> A = {1, 2, 3};
  struct Step {
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    bool Unchanged;
  };
  const Step Steps[] = {
      {7, A, false},          // created
      {7, A, true},           // the same again
      {7, {1, 2, 4}, false},  // other bytes
      {3, {1, 2, 4}, false},  // other attributes of a present variable: refused, not counted
      {7, {}, false},         // deleted
      {7, {}, true},          // deleting what is gone
  };
  uint64_t Expected = 0;
  for (const Step &S : Steps) {
    SetVariable(u"Probe", gVendorVariableGuid, S.Attributes, S.Data);
    Expected += S.Unchanged ? 1 : 0;
    EXPECT_EQ(M.BootCounters().UnchangedWrites, Expected);
  }
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 6u);
}
