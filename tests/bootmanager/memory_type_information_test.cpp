// Memory-type information: the adjustment rule, creating and rewriting MemoryTypeInformation,
// the reset policy, the boot modes, and HOB lists and tables that are missing or malformed.
#include <gtest/gtest.h>

#include <cstring>

#include "bootmanager/load_options.h"
#include "bootmanager/memory_type_information.h"
#include "emulator/pi_platform.h"
#include "platform/uefi_hob.h"
#include "tests/support/emulator_fixture.h"

namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

// Entries followed by the end marker {15, 0}.
std::vector<uint8_t> MemoryArray(const Entries &E, bool EndMarker = true) {
  std::vector<uint8_t> B;
  // Writes each value low byte first, whatever the host's byte order: 150 (0x96) becomes 96 00 00
  // 00.
  auto Put = [&B](uint32_t V) {
    for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
  };
  for (auto [Type, Pages] : E) {
    Put(Type);
    Put(Pages);
  }
  // Leaving the end marker out serves two purposes: it makes a malformed array, and it makes a
  // tail that can be appended behind a complete one.
  if (EndMarker) {
    Put(MEMORY_TYPE_INFORMATION_END);
    Put(0);
  }
  return B;
}

constexpr uint32_t kBsData = EfiBootServicesData;
constexpr uint32_t kRtCode = EfiRuntimeServicesCode;

// Tests that need an existing variable call PutStored before BootWith, because the update compares
// what it finds at boot. Stored() returns no value when the variable does not exist, which is how
// the tests tell "never written" from "left alone".
class MemoryTypeInformationTest : public EmulatorTest {
 protected:
  // Describes the next boot and starts it.
  void BootWith(uint32_t BootMode, const Entries &Reserved, const Entries &Used, bool ResetPolicy = false) {
    emu::PiPlatformDescription &D = M.Pi().Description();
    D.BootMode = BootMode;
    // The same GUID names both inputs: the HOB carries the amounts reserved for this boot, the
    // configuration table the amounts used before it. Swapping the two would reverse the rule
    // under test.
    D.Hobs = {{gEfiMemoryTypeInformationGuid, MemoryArray(Reserved)}};
    D.ConfigTables = {{gEfiMemoryTypeInformationGuid, MemoryArray(Used)}};
    D.Pcd.Spaces[gMemoryTypeResetPolicyTokenSpaceGuid][MEMORY_TYPE_RESET_POLICY_TOKEN] = ResetPolicy ? 1 : 0;
    Reboot();
  }
  void PutStored(const Entries &E) {
    WriteVar(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, gEfiMemoryTypeInformationGuid,
             MEMORY_TYPE_INFORMATION_ATTRIBUTES, MemoryArray(E));
  }
  std::optional<std::vector<uint8_t>> Stored() {
    return FindVar(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, gEfiMemoryTypeInformationGuid);
  }
  // Runs the update; false when it reset the machine.
  bool Update() {
    return M.RunGuarded([] { UpdateMemoryTypeInformation(); });
  }
};

// The field order is the column order of the table below, since the cases use positional braces:
// used U, reserved R, boot mode, expected pages.
struct AdjustCase {
  uint32_t Used, Reserved, BootMode, Expected;
};

// With integer division, the reservation R stays when U <= R, except that boot mode 4 gives it up
// once U + U/2 < R. Otherwise the result is U + U/4, so 120 used of 100 reserved gives 120 + 30 =
// 150. A result of 1 to 3 is raised to 4, 0 stays 0, and a sum too large for 32 bits stops at
// 0xFFFFFFFF.
TEST(AdjustedPageCount, FollowsTheReservationRule) {
  const AdjustCase Cases[] = {
      {60, 100, 0, 100},   // U + U/2 = 90 < 100: kept outside boot mode 4
      {60, 100, 4, 75},    // ... and shrunk to U + U/4 with default settings
      {120, 100, 0, 150},  // used more than reserved: U + U/4
      {100, 100, 0, 100},  // exactly the reservation
      {80, 100, 4, 100},   // U + U/2 = 120 >= 100 and U <= R: kept even in boot mode 4
      {2, 0, 0, 4},        // 2 + 0 = 2, raised to the minimum of 4
      {1, 1, 0, 4},        // kept at R = 1, raised to 4
      {0, 0, 0, 0},        // nothing used, nothing reserved
      {0, 3, 0, 4},        // U + U/2 = 0 < 3: kept at 3, raised to 4
      {0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu},  // no wrap-around beyond 32 bits
  };
  for (const AdjustCase &C : Cases)
    EXPECT_EQ(AdjustedPageCount(C.Used, C.Reserved, C.BootMode), C.Expected)
        << "used " << C.Used << " reserved " << C.Reserved << " mode " << C.BootMode;
}

TEST_F(MemoryTypeInformationTest, FirstBootCreatesTheVariableWithoutReset) {
  // The used table lists the types in the other order, so entries must be matched by type and not
  // by position, and the result must keep the order of the HOB. Boot services data grows to 120 +
  // 30 = 150; runtime code used exactly its 10 pages and keeps them. The policy asks for a reset,
  // yet creating the variable must not cause one.
  BootWith(0, {{kBsData, 100}, {kRtCode, 10}}, {{kRtCode, 10}, {kBsData, 120}}, /*ResetPolicy=*/true);
  EXPECT_TRUE(Update());
  EXPECT_FALSE(M.ResetRequested());
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, gEfiMemoryTypeInformationGuid, &Attributes),
            MemoryArray({{kBsData, 150}, {kRtCode, 10}}));
  // In UEFI, 3 is non-volatile plus boot service access, so the variable survives a reset but is
  // not visible to runtime callers.
  EXPECT_EQ(Attributes, 3u);
  // The HOB carries the new amounts too.
  EXPECT_EQ(M.Pi().GuidHobData(gEfiMemoryTypeInformationGuid), MemoryArray({{kBsData, 150}, {kRtCode, 10}}));
}

TEST_F(MemoryTypeInformationTest, FirstBootStoresEvenUnchangedAmounts) {
  // 60 + 30 = 90 is below 100, so the amount stays as reserved. The missing variable alone is the
  // reason to write here.
  BootWith(0, {{kBsData, 100}}, {{kBsData, 60}});
  EXPECT_TRUE(Update());
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 100}}));
}

TEST_F(MemoryTypeInformationTest, UnchangedAmountsLeaveAnExistingVariableAlone) {
  PutStored({{kBsData, 7}});  // differs from the HOB: a rewrite would show
  BootWith(0, {{kBsData, 100}}, {{kBsData, 60}}, /*ResetPolicy=*/true);
  EXPECT_TRUE(Update());
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 7}}));
  // Comparing contents cannot reveal a write of identical bytes; the call count can.
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
}

TEST_F(MemoryTypeInformationTest, ChangedAmountsRewriteAndResetByPolicy) {
  for (bool Policy : {true, false}) {
    SCOPED_TRACE(Policy ? "policy TRUE" : "policy FALSE");
    // The first round leaves 150 stored, so the old amount is put back to give the second round
    // the same start.
    PutStored({{kBsData, 100}});
    BootWith(0, {{kBsData, 100}}, {{kBsData, 120}}, Policy);
    // Update() returns false on a reset, hence the negated policy.
    EXPECT_EQ(Update(), !Policy);
    EXPECT_EQ(M.ResetRequested(), Policy);
    if (Policy) EXPECT_EQ(M.LastResetType(), EfiResetCold);
    // Holds in both rounds. With the policy on, control never returns from the update, so finding
    // 150 here shows that the write came before the reset.
    EXPECT_EQ(Stored(), MemoryArray({{kBsData, 150}}));
  }
}

TEST_F(MemoryTypeInformationTest, DefaultSettingsBootRewritesWithoutReset) {
  PutStored({{kBsData, 100}});
  // The amount shrinks only because of the boot mode: 60 + 30 = 90 is below 100, which in this
  // mode gives 60 + 15 = 75 instead of keeping 100. The stored value changes and the policy is on,
  // so the mode must also be what holds back the reset.
  BootWith(BOOT_WITH_DEFAULT_SETTINGS, {{kBsData, 100}}, {{kBsData, 60}}, /*ResetPolicy=*/true);
  EXPECT_TRUE(Update());
  EXPECT_FALSE(M.ResetRequested());
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 75}}));
}

TEST_F(MemoryTypeInformationTest, RecoveryModeChangesNothing) {
  // In a normal boot 500 used pages would give 625 and create the variable. Here neither the
  // variable nor the HOB may change.
  BootWith(BOOT_IN_RECOVERY_MODE, {{kBsData, 100}}, {{kBsData, 500}}, /*ResetPolicy=*/true);
  EXPECT_TRUE(Update());
  EXPECT_FALSE(Stored().has_value());
  EXPECT_EQ(M.Pi().GuidHobData(gEfiMemoryTypeInformationGuid), MemoryArray({{kBsData, 100}}));
}

TEST_F(MemoryTypeInformationTest, TypesWithoutUseKeepTheirReservation) {
  PutStored({{kBsData, 100}, {kRtCode, 50}});
  // Runtime code is reserved but absent from the used table; an entry after the used table's end
  // marker does not count.
  std::vector<uint8_t> Used = MemoryArray({{kBsData, 200}});
  std::vector<uint8_t> Beyond = MemoryArray({{kRtCode, 999}}, false);
  // The extra pair lands behind the {15, 0} marker. A reader that went by the table's size instead
  // of the marker would see 999 pages of runtime code and store 999 + 249 = 1248.
  Used.insert(Used.end(), Beyond.begin(), Beyond.end());
  M.Pi().Description().Hobs = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 100}, {kRtCode, 50}})}};
  M.Pi().Description().ConfigTables = {{gEfiMemoryTypeInformationGuid, Used}};
  Reboot();
  EXPECT_TRUE(Update());
  // Boot services data becomes 200 + 50 = 250. Runtime code counts as unused and keeps its 50
  // pages rather than dropping to 0.
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 250}, {kRtCode, 50}}));
}

// No variable is stored beforehand, and with valid inputs the first boot creates one even for
// unchanged amounts. Its absence after each step therefore shows that the update gave up.
TEST_F(MemoryTypeInformationTest, MissingInputsChangeNothing) {
  // No used-amounts table.
  M.Pi().Description().Hobs = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 100}})}};
  Reboot();
  EXPECT_TRUE(Update());
  EXPECT_FALSE(Stored().has_value());
  // No reserved-amounts HOB.
  M.Pi().Description().Hobs.clear();
  // This table stays in place for the last step too, so the missing end marker is the only thing
  // wrong there.
  M.Pi().Description().ConfigTables = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 100}})}};
  Reboot();
  EXPECT_TRUE(Update());
  EXPECT_FALSE(Stored().has_value());
  // A reserved array without its end marker would be stored malformed: refused.
  M.Pi().Description().Hobs = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 100}}, false)}};
  Reboot();
  EXPECT_TRUE(Update());
  EXPECT_FALSE(Stored().has_value());
}

TEST_F(MemoryTypeInformationTest, FailedWriteIsReportedAndDoesNotReset) {
  PutStored({{kBsData, 100}});
  BootWith(0, {{kBsData, 100}}, {{kBsData, 120}}, /*ResetPolicy=*/true);
  // Armed after PutStored, which writes the same variable and has to succeed.
  M.Variables().FailWritesOf(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, EFI_OUT_OF_RESOURCES);
  // Returning normally is the point: a reset after a failed write would come back to the old
  // amounts and could repeat on every boot.
  EXPECT_TRUE(Update());
  // Passing EFI_SUCCESS lifts the injected failure.
  M.Variables().FailWritesOf(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, EFI_SUCCESS);
  EXPECT_FALSE(M.ResetRequested());
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 100}}));
  ASSERT_EQ(M.StatusCodes().size(), 1u);
  EXPECT_EQ(M.StatusCodes()[0].Type, EFI_ERROR_CODE);
  EXPECT_EQ(M.StatusCodes()[0].Value, VARIABLE_WRITE_FAILURE_CODE);
}

// ---- Malformed HOB lists -------------------------------------------------------------------

// A HOB list laid out by hand in 8-byte aligned storage.
class HandMadeHobList {
 public:
  HandMadeHobList() { Words_.reserve(64); }
  void Phit(uint32_t BootMode, uint16_t Length = sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    Header(EFI_HOB_TYPE_HANDOFF, Length);
    Bytes_.resize(Start_ + Length, 0);
    // The boot mode sits at offset 12, behind the 8-byte header and the 4-byte version.
    std::memcpy(&Bytes_[Start_ + 12], &BootMode, 4);
    PhitAt_ = Start_;
  }
  void GuidHob(const EFI_GUID &Name, const std::vector<uint8_t> &Data, int LengthOverride = -1) {
    // 24 is the 8-byte header plus the 16-byte GUID; the total is rounded up to a multiple of 8.
    // With 8 data bytes it is 32, with 20 it is 48.
    size_t Length = (24 + Data.size() + 7) & ~size_t(7);
    // An override changes only the length the header claims. The bytes are still laid out by the
    // real length, so the next HOB starts where a correct list would have it.
    Header(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(LengthOverride >= 0 ? LengthOverride : Length));
    Bytes_.resize(Start_ + Length, 0);
    std::memcpy(&Bytes_[Start_ + 8], &Name, 16);
    std::memcpy(&Bytes_[Start_ + 24], Data.data(), Data.size());
  }
  void End() {
    // Must be taken before Header() grows the buffer, because the current size is the offset of
    // the end HOB.
    EndAt_ = Bytes_.size();
    Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    Bytes_.resize(Start_ + 8, 0);
  }
  // Copies into aligned storage; EfiEndOfHobList names the end HOB (or EndOffset when given).
  void *Build(int64_t EndOffset = -1) {
    Words_.assign((Bytes_.size() + 7) / 8 + 1, 0);
    std::memcpy(Words_.data(), Bytes_.data(), Bytes_.size());
    uint64_t End = reinterpret_cast<uintptr_t>(Words_.data()) + (EndOffset >= 0 ? EndOffset : EndAt_);
    // The hand-off table names the end by absolute address, which is known only once the bytes sit
    // in their final storage, so it is filled in here. A list without a hand-off table has no such
    // field and is left as laid out.
    if (PhitAt_ >= 0) std::memcpy(reinterpret_cast<uint8_t *>(Words_.data()) + PhitAt_ + 48, &End, 8);
    // Points into Words_, so it is valid only until the next Build() or the end of this object.
    return Words_.data();
  }

 private:
  // Starts a new HOB at the end of the buffer and leaves Start_ on it; callers then size the body
  // and fill it relative to Start_.
  void Header(uint16_t Type, uint16_t Length) {
    Start_ = Bytes_.size();
    Bytes_.resize(Start_ + 8, 0);
    std::memcpy(&Bytes_[Start_], &Type, 2);
    std::memcpy(&Bytes_[Start_ + 2], &Length, 2);
  }
  std::vector<uint8_t> Bytes_;
  std::vector<uint64_t> Words_;
  size_t Start_ = 0;
  // -1 until Phit() has been called.
  int64_t PhitAt_ = -1;
  size_t EndAt_ = 0;
};

TEST_F(MemoryTypeInformationTest, HandMadeListIsAcceptedWhenWellFormed) {
  // The fixture's own check that the hand-made layout matches what the walker accepts.
  M.Pi().Description().ConfigTables = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 120}})}};
  Reboot();
  HandMadeHobList L;
  L.Phit(0);
  L.GuidHob(gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 100}}));
  L.End();
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, L.Build()), EFI_SUCCESS);
  EXPECT_TRUE(Update());
  EXPECT_EQ(Stored(), MemoryArray({{kBsData, 150}}));
}

TEST_F(MemoryTypeInformationTest, MalformedHobListsAreRefusedWithinTheirBounds) {
  M.Pi().Description().ConfigTables = {{gEfiMemoryTypeInformationGuid, MemoryArray({{kBsData, 120}})}};
  Reboot();
  const std::vector<uint8_t> Reserved = MemoryArray({{kBsData, 100}});
  // A GUID nothing looks for, so the walk has to step over this HOB by its length to reach the
  // next one.
  const EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  struct Case {
    const char *Name;
    std::function<void *(HandMadeHobList &)> Make;
  };
  const Case Cases[] = {
      {"first HOB is not the hand-off table",
       [&](HandMadeHobList &L) {
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         return L.Build();
       }},
      {"hand-off table too short",
       [&](HandMadeHobList &L) {
         L.Phit(0, 48);
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         return L.Build();
       }},
      {"end of list before the hand-off table ends",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         // Offset 16 lies inside the hand-off table itself, which is 56 bytes long.
         return L.Build(16);
       }},
      {"a HOB of length 0 before the memory HOB",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         // A walk that trusted length 0 would stay on this HOB forever.
         L.GuidHob(Other, {1, 2, 3, 4, 5, 6, 7, 8}, 0);
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         return L.Build();
       }},
      {"a HOB length that is not a multiple of 8",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         // The HOB really takes 32 bytes; stepping by 27 would land on a misaligned address inside
         // it.
         L.GuidHob(Other, {1, 2, 3, 4, 5, 6, 7, 8}, 27);
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         return L.Build();
       }},
      {"the memory HOB runs past the end of the list",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         // 0x7FF8 is a multiple of 8, so only the check against the end of the list can refuse it.
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved, 0x7FF8);
         L.End();
         return L.Build();
       }},
      {"the memory HOB lies after the end named by the hand-off table",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         L.GuidHob(Other, {1, 2, 3, 4, 5, 6, 7, 8});
         L.GuidHob(gEfiMemoryTypeInformationGuid, Reserved);
         L.End();
         return L.Build(56);  // the end named right after the hand-off table
       }},
      {"no end HOB: the walk stops at the named end",
       [&](HandMadeHobList &L) {
         L.Phit(0);
         L.GuidHob(Other, {1, 2, 3, 4, 5, 6, 7, 8});
         // 56 bytes of hand-off table plus 32 of the other HOB. The offset has to be given,
         // because End() was not called and EndAt_ is still 0.
         return L.Build(56 + 32);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    HandMadeHobList L;
    void *List = C.Make(L);
    ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, List), EFI_SUCCESS);
    EXPECT_TRUE(Update());
    // An accepted list would have created the variable with 150 pages, so its absence proves the
    // refusal and also leaves the next case a clean start.
    EXPECT_FALSE(Stored().has_value());
  }
  // The boot's own list goes back before the hand-made storage is freed.
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, M.Pi().HobList()), EFI_SUCCESS);
}

}  // namespace
