// The unfinished-pass mark: written before the first change of a tracked pass, cleared when the
// pass ends with every step done, kept (and reported) when a write or an allocation failed.
#include "bootmanager/load_options.h"
#include "bootmanager/unfinished_pass.h"
#include "platform/memory.h"
#include "tests/support/emulator_fixture.h"

namespace {

class UnfinishedPassTest : public EmulatorTest {
 protected:
  EFI_STATUS WriteSetting(const CHAR16 *Name, UINT8 Value) {
    return SetVariableReportingFailure(Name, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 1, &Value);
  }
  bool Marked() { return HasVar(ZQ_UNFINISHED_PASS_NAME); }
};

TEST_F(UnfinishedPassTest, MarkPrecedesTheFirstChangeAndGoesWhenThePassEnds) {
  WriteVar(u"Same", {7});
  BeginTrackedPass();
  EXPECT_EQ(WriteSetting(u"Same", 7), EFI_SUCCESS);
  EXPECT_FALSE(Marked()) << "a pass that changes nothing writes nothing";
  EXPECT_EQ(EndTrackedPass(), EFI_SUCCESS);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);

  // A power loss right after the first change of the pass finds the mark already stored.
  BeginTrackedPass();
  M.InjectPowerLossAfterWrites(2);
  EXPECT_FALSE(M.RunGuarded([&] { WriteSetting(u"Changed", 1); }));
  EXPECT_TRUE(Marked());
  EXPECT_EQ(ReadVar(u"Changed"), std::vector<uint8_t>{1});
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(ZQ_UNFINISHED_PASS_NAME, gVendorVariableGuid, &Attributes), std::vector<uint8_t>{1});
  EXPECT_EQ(Attributes, ZQ_UNFINISHED_PASS_ATTRIBUTES);
  Reboot();

  // The next boot sees the mark; its pass, done whole, removes it.
  EXPECT_TRUE(UnfinishedPassMarked());
  BeginTrackedPass();
  EXPECT_EQ(WriteSetting(u"Changed", 2), EFI_SUCCESS);
  EXPECT_EQ(EndTrackedPass(), EFI_SUCCESS);
  EXPECT_FALSE(Marked());
  EXPECT_FALSE(UnfinishedPassMarked());
  EXPECT_EQ(EndTrackedPass(), EFI_NOT_STARTED);
}

TEST_F(UnfinishedPassTest, FailedWriteOrAllocationKeepsTheMarkAndIsReported) {
  struct Case {
    const char *What;
    bool FailWrite;
    bool FailAllocation;
  } Cases[] = {{"failed write", true, false}, {"failed allocation", false, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    M.ClearStatusCodes();
    BeginTrackedPass();
    if (C.FailWrite) {
      M.Variables().FailWritesOf(u"Broken", EFI_DEVICE_ERROR);
      EXPECT_EQ(WriteSetting(u"Broken", 1), EFI_DEVICE_ERROR);
      M.Variables().FailWritesOf(u"Broken", EFI_SUCCESS);
    }
    if (C.FailAllocation) {
      M.InjectAllocationFailure(M.BootCounters().Allocations + 1, false);
      EXPECT_EQ(AllocatePool(8), nullptr);
    }
    EXPECT_EQ(EndTrackedPass(), EFI_ABORTED);
    EXPECT_TRUE(Marked()) << "written at the end when the pass changed nothing before it failed";
    const emu::StatusCodeRecord *Report = nullptr;
    for (const emu::StatusCodeRecord &S : M.StatusCodes())
      if (S.Value == UNFINISHED_PASS_CODE) Report = &S;
    ASSERT_NE(Report, nullptr);
    EXPECT_EQ(Report->Type, EFI_ERROR_CODE);
    EXPECT_EQ(Report->DataType, gUnfinishedPassDataGuid);
    UNFINISHED_PASS_DATA Data{};
    ASSERT_EQ(Report->Data.size(), sizeof(Data));
    memcpy(&Data, Report->Data.data(), sizeof(Data));
    EXPECT_EQ(Data.FailedWrites, C.FailWrite ? 1u : 0u);
    EXPECT_EQ(Data.FailedAllocations, C.FailAllocation ? 1u : 0u);
    Reboot();
    EXPECT_TRUE(UnfinishedPassMarked());
    DeleteVar(ZQ_UNFINISHED_PASS_NAME);
  }
}

}  // namespace
