// CMOS access with the checksum of 0x90-0xDD, and the fast-boot test shared by the drivers.
#include <gtest/gtest.h>

#include <type_traits>

#include "bootmanager/cmos.h"
#include "bootmanager/fast_boot_state.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Stand-in for the platform's fast-boot policy.
//   FakeFastBootPolicy Policy;  Policy.SetAnswer(EFI_SUCCESS, 2);
//   M.InstallProtocol(gFastBootPolicyProtocolGuid, Policy.Interface());
// The operation carries no This pointer, so calls reach the most recently constructed instance.
class FakeFastBootPolicy {
 public:
  FakeFastBootPolicy() {
    Protocol_.GetFastBootPolicy = &GetFastBootPolicyThunk;
    Current() = this;
  }
  ~FakeFastBootPolicy() { Current() = nullptr; }
  FAST_BOOT_POLICY_PROTOCOL *Interface() { return &Protocol_; }
  void SetAnswer(EFI_STATUS Status, UINT32 Mode, bool WriteMode = true) {
    Status_ = Status;
    Mode_ = Mode;
    WriteMode_ = WriteMode;
  }
  int Calls() const { return Calls_; }
  UINT32 ModeOnEntry() const { return ModeOnEntry_; }

 private:
  static FakeFastBootPolicy *&Current() {
    static FakeFastBootPolicy *Instance = nullptr;
    return Instance;
  }
  static EFI_STATUS EFIAPI GetFastBootPolicyThunk(UINT32 *Mode) { return Current()->GetFastBootPolicy(Mode); }
  EFI_STATUS GetFastBootPolicy(UINT32 *Mode) {
    ++Calls_;
    ModeOnEntry_ = *Mode;
    if (WriteMode_) *Mode = Mode_;
    return Status_;
  }

  FAST_BOOT_POLICY_PROTOCOL Protocol_;  // first member: the interface the drivers see
  EFI_STATUS Status_ = EFI_SUCCESS;
  UINT32 Mode_ = FAST_BOOT_POLICY_ALLOW;
  bool WriteMode_ = true;
  int Calls_ = 0;
  UINT32 ModeOnEntry_ = 0;
};
static_assert(std::is_standard_layout_v<FakeFastBootPolicy>);

class CmosTest : public EmulatorTest {
 protected:
  uint16_t StoredChecksum() { return static_cast<uint16_t>((M.CmosBanks().Upper[0xDE] << 8) | M.CmosBanks().Upper[0xDF]); }
  uint16_t ExpectedChecksum() {
    unsigned Sum = 0;
    for (int i = 0x90; i <= 0xDD; ++i) Sum += M.CmosBanks().Upper[i];
    return static_cast<uint16_t>(Sum);
  }
};

class FastBootStateTest : public EmulatorTest {
 protected:
  void Arm(bool On) { M.CmosBanks().Upper[0xEB] = On ? 0x81 : 0x80; }
};

}  // namespace

TEST_F(CmosTest, ReadsBothBanks) {
  M.CmosBanks().Lower[0x0E] = 0x02;
  M.CmosBanks().Upper[0x0E] = 0x55;
  M.CmosBanks().Upper[0xEB] = 0x01;
  EXPECT_EQ(ReadCmosByte(CmosLowerBank, 0x0E), 0x02);
  EXPECT_EQ(ReadCmosByte(CmosUpperBank, 0x0E), 0x55);
  EXPECT_EQ(ReadCmosByte(CmosUpperBank, 0xEB), 0x01);
}

TEST_F(CmosTest, ChecksummedRangeUpdatesSumHighByteFirst) {
  for (int i = 0x90; i <= 0xDD; ++i) M.CmosBanks().Upper[i] = 0xF0;  // 78 * 0xF0 = 0x4920
  WriteCmosByte(0xA0, 0x11);
  EXPECT_EQ(M.CmosBanks().Upper[0xA0], 0x11);
  EXPECT_EQ(StoredChecksum(), ExpectedChecksum());
  EXPECT_EQ(M.CmosBanks().Upper[0xDE], 0x48);  // 0x4920 - 0xF0 + 0x11 = 0x4841
  EXPECT_EQ(M.CmosBanks().Upper[0xDF], 0x41);
  // Both ends of the range count.
  WriteCmosByte(0x90, 0x00);
  WriteCmosByte(0xDD, 0x01);
  EXPECT_EQ(StoredChecksum(), ExpectedChecksum());
}

TEST_F(CmosTest, BytesOutsideTheRangeLeaveTheChecksumAlone) {
  M.CmosBanks().Upper[0xA0] = 0x33;  // sum now disagrees with the stored 0x1234
  M.CmosBanks().Upper[0xDE] = 0x12;
  M.CmosBanks().Upper[0xDF] = 0x34;
  for (UINT8 Offset : {UINT8(0xEB), UINT8(0xEC), UINT8(0xED), UINT8(0xEE), UINT8(0x8F), UINT8(0xE0)}) {
    WriteCmosByte(Offset, 0x5A);
    EXPECT_EQ(M.CmosBanks().Upper[Offset], 0x5A);
    EXPECT_EQ(StoredChecksum(), 0x1234) << std::hex << int(Offset);
  }
}

TEST_F(FastBootStateTest, MarkerOrDisarmedCmosMeansFullBoot) {
  Arm(true);
  EXPECT_TRUE(IsFastBootActive());  // no marker, armed, no policy
  Arm(false);
  EXPECT_FALSE(IsFastBootActive());
  Arm(true);
  ASSERT_EQ(InstallFullBootMarker(), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gFullBootMarkerProtocolGuid));
  EXPECT_FALSE(IsFastBootActive());  // not cached: the later marker wins
  // The marker lasts for the boot only.
  Reboot();
  Arm(true);
  EXPECT_TRUE(IsFastBootActive());
}

TEST_F(FastBootStateTest, PolicyDecidesWhenArmed) {
  FakeFastBootPolicy Policy;
  M.InstallProtocol(gFastBootPolicyProtocolGuid, Policy.Interface());
  struct {
    const char *Name;
    EFI_STATUS Status;
    UINT32 Mode;
    bool WriteMode;
    BOOLEAN Expected;
  } Cases[] = {
      {"mode 1 allows", EFI_SUCCESS, 1, true, TRUE},
      {"mode 2 refuses", EFI_SUCCESS, 2, true, FALSE},
      {"mode 0 refuses", EFI_SUCCESS, 0, true, FALSE},
      {"policy error keeps fast boot", EFI_DEVICE_ERROR, 2, true, TRUE},
      {"untouched mode is the preset 5", EFI_SUCCESS, 0, false, FALSE},
  };
  Arm(true);
  for (const auto &C : Cases) {
    Policy.SetAnswer(C.Status, C.Mode, C.WriteMode);
    EXPECT_EQ(IsFastBootActive(), C.Expected) << C.Name;
    EXPECT_EQ(Policy.ModeOnEntry(), 5u) << C.Name;
  }
  const int Calls = Policy.Calls();
  // Disarmed or marked: the policy is not asked.
  Arm(false);
  Policy.SetAnswer(EFI_SUCCESS, 1);
  EXPECT_FALSE(IsFastBootActive());
  Arm(true);
  ASSERT_EQ(InstallFullBootMarker(), EFI_SUCCESS);
  EXPECT_FALSE(IsFastBootActive());
  EXPECT_EQ(Policy.Calls(), Calls);
}
