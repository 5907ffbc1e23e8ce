// No write without a change: SetVariableReportingFailure skips writes that would leave the store
// as it is, and deletes of absent variables, and still writes everything else.
#include <gtest/gtest.h>

#include "bootmanager/load_options.h"
#include "tests/support/emulator_fixture.h"

namespace {

class NoWriteWithoutChange : public EmulatorTest {};

}  // namespace

// Each row prepares the variable, counts the SetVariable calls of one write, and checks the
// returned status and the reports against the table.
TEST_F(NoWriteWithoutChange, OnlyWritesThatChangeTheStoreReachSetVariable) {
  const std::vector<uint8_t> Stored = {0x10, 0x20, 0x30, 0x40};
  struct Case {
    const char *Name;
    bool Present;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    EFI_STATUS Status;
    // True where the call must reach SetVariable, whether or not the store then accepts it.
    bool Written;
  };
  const Case Cases[] = {
      {"same attributes and bytes", true, 7, Stored, EFI_SUCCESS, false},
      {"one byte differs", true, 7, {0x10, 0x20, 0x30, 0x41}, EFI_SUCCESS, true},
      {"shorter", true, 7, {0x10, 0x20, 0x30}, EFI_SUCCESS, true},
      {"longer", true, 7, {0x10, 0x20, 0x30, 0x40, 0x50}, EFI_SUCCESS, true},
      {"other attributes", true, 3, Stored, EFI_INVALID_PARAMETER, true},  // the store's answer, reported
      {"absent", false, 7, Stored, EFI_SUCCESS, true},
      {"delete of a present variable", true, 7, {}, EFI_SUCCESS, true},
      {"delete of an absent variable", false, 7, {}, EFI_NOT_FOUND, false},
      {"append write", true, 7 | 0x40, Stored, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    DeleteVar(u"Probe");
    if (C.Present) WriteVar(u"Probe", Stored);
    // Taken after the setup above, so that only the call under test can move the counter.
    const uint64_t Before = M.BootCounters().SetVariableCalls;
    M.ClearStatusCodes();
    // A delete is spelled as size 0 with a null pointer, as in the two rows with empty data.
    EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, C.Attributes, C.Data.size(),
                                          C.Data.empty() ? nullptr : C.Data.data()),
              C.Status);
    EXPECT_EQ(M.BootCounters().SetVariableCalls - Before, C.Written ? 1u : 0u);
    // Both conditions count: deleting an absent variable returns the error EFI_NOT_FOUND but wrote
    // nothing, so no report is due, while the refused attribute change gives one.
    EXPECT_EQ(M.StatusCodes().size(), EFI_ERROR(C.Status) && C.Written ? 1u : 0u) << "only a failed write is reported";
    EXPECT_EQ(M.BootCounters().UnchangedWrites, 0u);
  }
  // The skipped write left the variable as it was.
  WriteVar(u"Probe", Stored);
  EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, 7, Stored.size(), Stored.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadVar(u"Probe"), Stored);
}

TEST_F(NoWriteWithoutChange, AFailedWriteIsStillReported) {
  // Probe has not been stored in this test, so the write cannot be skipped as unchanged and must
  // meet the forced failure.
  M.Variables().FailWritesOf(u"Probe", EFI_WRITE_PROTECTED);
  const std::vector<uint8_t> Data = {1};
  EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, 7, Data.size(), Data.data()),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(M.StatusCodes().size(), 1u);
  M.Variables().FailWritesOf(u"Probe", 0);
}
