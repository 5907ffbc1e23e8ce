// Injected faults: a power loss after the K-th write that changed the store, and allocation
// failures at the K-th allocation (once, or from there on).
#include <string>
#include <vector>

#include "bootmanager/cmos.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Runs code on the emulated machine with a fault armed, then checks what survived and what the
// boot's record says. WritingEntry is the driver of the power-loss test and reports through
// gReachedEnd, which that test clears first; the allocation test calls the boot services itself.
// In both, the fault is armed before the calls it should hit, and Reboot ends the boot and returns
// its record.
class FaultInjectionTest : public EmulatorTest {};

// Non-volatile, so that First and Second are still stored in the boot after the power loss.
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
bool gReachedEnd = false;

EFI_STATUS Write(const CHAR16 *Name, UINT8 Value) {
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), &gVendorVariableGuid, kNvBs, 1, &Value);
}

// Three writes that change the store, with an unchanged write and a failed one among them, and a
// CMOS byte after each change.
EFI_STATUS EFIAPI WritingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  Write(u"First", 1);
  WriteCmosByte(0xE0, 1);
  Write(u"First", 1);  // the same bytes: the store does not change
  // Runtime access without boot service access is not a valid combination in UEFI.
  gRT->SetVariable(const_cast<CHAR16 *>(u"Volatile"), &gVendorVariableGuid, EFI_VARIABLE_RUNTIME_ACCESS, 0,
                   nullptr);  // refused: no store change
  Write(u"Second", 2);
  WriteCmosByte(0xE1, 2);
  Write(u"Third", 3);
  WriteCmosByte(0xE2, 3);
  gReachedEnd = true;
  return EFI_SUCCESS;
}

TEST_F(FaultInjectionTest, PowerLossKeepsTheStoreAndCmosAsTheyWereAfterTheKthChangingWrite) {
  gReachedEnd = false;
  // The repeated and the refused write do not count: First is change 1 and Second is change 2, so
  // the power goes once Second is stored and before its CMOS byte is written.
  M.InjectPowerLossAfterWrites(2);
  EXPECT_EQ(M.StartDriver("Writer", WritingEntry), EFI_ABORTED);
  EXPECT_FALSE(gReachedEnd) << "no code runs after the power is lost";
  EXPECT_TRUE(M.PowerLost());
  EXPECT_EQ(M.StartDriver("Later", WritingEntry), EFI_ABORTED) << "nothing more starts";
  EXPECT_EQ(Write(u"Late", 9), EFI_DEVICE_ERROR) << "nothing reaches the store any more";
  EXPECT_EQ(ReadVar(u"First"), std::vector<uint8_t>{1});
  EXPECT_EQ(ReadVar(u"Second"), std::vector<uint8_t>{2});
  EXPECT_FALSE(HasVar(u"Third"));
  EXPECT_FALSE(HasVar(u"Late"));
  EXPECT_EQ(M.CmosBanks().Upper[0xE0], 1);
  EXPECT_EQ(M.CmosBanks().Upper[0xE1], 0) << "the CMOS write after the lost write never happened";

  emu::BootRecord R = Reboot();
  EXPECT_TRUE(R.EndedByPowerLoss);
  EXPECT_FALSE(R.EndedByHalt);
  EXPECT_FALSE(R.EndedByReset);
  ASSERT_EQ(R.Records.Faults.size(), 1u);
  EXPECT_EQ(R.Records.Faults[0].Service, "SetVariable");
  EXPECT_EQ(R.Records.Faults[0].Count, 2u);
  EXPECT_EQ(R.Records.Faults[0].Variable, "Second");

  // The next boot runs normally: the injection was for one boot only.
  EXPECT_EQ(M.StartDriver("Writer", WritingEntry), EFI_SUCCESS);
  // The flag was still false from the interrupted run, so true can come from this run alone.
  EXPECT_TRUE(gReachedEnd);
  EXPECT_EQ(ReadVar(u"Third"), std::vector<uint8_t>{3});
  EXPECT_EQ(M.BootCounters().StoreChangingWrites, 1u) << "First and Second were already stored";
  EXPECT_TRUE(Reboot().Records.Faults.empty());
}

TEST_F(FaultInjectionTest, AllocationFailuresStrikeTheKthPoolOrPageAllocationOnceOrFromThereOn) {
  struct Case {
    // Counted from 1 over pool and page allocations together; 9 lies past the four made here, so
    // nothing fails.
    uint64_t K;
    bool FromThereOn;
    std::vector<bool> Fails;  // for the pool, page, pool, pool allocations below
  };
  const Case Cases[] = {
      {2, false, {false, true, false, false}},
      {2, true, {false, true, true, true}},
      {3, false, {false, false, true, false}},
      {9, false, {false, false, false, false}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE("K=" + std::to_string(C.K) + (C.FromThereOn ? " from there on" : " once"));
    M.InjectAllocationFailure(C.K, C.FromThereOn);
    std::vector<bool> Failed;
    std::vector<void *> Blocks;
    for (size_t i = 0; i < C.Fails.size(); ++i) {
      EFI_STATUS S;
      if (i == 1) {
        EFI_PHYSICAL_ADDRESS Address = 0;
        S = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Address);
        if (!EFI_ERROR(S)) gBS->FreePages(Address, 1);
      } else {
        void *P = nullptr;
        S = gBS->AllocatePool(EfiBootServicesData, 16, &P);
        if (!EFI_ERROR(S)) Blocks.push_back(P);
      }
      EXPECT_TRUE(S == EFI_SUCCESS || S == EFI_OUT_OF_RESOURCES);
      Failed.push_back(S == EFI_OUT_OF_RESOURCES);
    }
    for (void *P : Blocks) gBS->FreePool(P);
    EXPECT_EQ(Failed, C.Fails);
    // Failed attempts count too: with K = 2 from there on, three of the four fail and the counter
    // still reads 4.
    EXPECT_EQ(M.BootCounters().Allocations, C.Fails.size());
    emu::BootRecord R = Reboot();
    // Index into the recorded faults, which come in call order. K = 2 from there on gives three of
    // them, with counts 2, 3 and 4.
    size_t Expected = 0;
    for (size_t i = 0; i < C.Fails.size(); ++i) {
      if (!C.Fails[i]) continue;
      ASSERT_LT(Expected, R.Records.Faults.size());
      EXPECT_EQ(R.Records.Faults[Expected].Service, i == 1 ? "AllocatePages" : "AllocatePool");
      EXPECT_EQ(R.Records.Faults[Expected].Count, i + 1);
      EXPECT_TRUE(R.Records.Faults[Expected].Variable.empty());
      ++Expected;
    }
    EXPECT_EQ(R.Records.Faults.size(), Expected);
  }
}

}  // namespace
