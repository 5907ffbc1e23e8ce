// Stored vendor formats: the boot-order list record, tag bits, backup names, markers, disk-0 maps
// and the setup option bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/support/emulator_fixture.h"

using namespace optbytes;

namespace {
// Checks the stored vendor formats from both sides: tests write raw bytes and read them through
// the library, or build a record with the library and compare it with bytes put together by hand.
// Readers are also given missing, short, long or inconsistent data, and must then return an error
// and, for the fixed-size records, leave cleared fields. Tests that touch variables use the
// emulator fixture, while those on plain records, tags and markers run without it.
class PlatformVariablesTest : public EmulatorTest {};
}  // namespace

TEST_F(PlatformVariablesTest, ListRecordRoundTripsByteForByte) {
  // The record is packed into 104 bytes: a 16-bit count at 0, 25 sequence bytes at 2, 25 16-bit
  // entries at 27, the two mode bytes at 77 and 78, and 25 enabled bytes from 79 to 103. The
  // entries begin at an odd offset, so they are reached through EntryAt and SetEntryAt.
  std::vector<uint8_t> B(104, 0);
  B[0] = 3;                                    // Count
  B[2] = 2, B[3] = 1, B[4] = 3;                // Sequence
  B[27] = 0x34, B[28] = 0x12, B[29] = 0x01;    // Entry 0x1234, 0x0001, 0xBEEF
  B[31] = 0xEF, B[32] = 0xBE;
  B[77] = 1, B[78] = 1;                        // ModeEnabled, UserOrdered
  B[79] = 1, B[80] = 0, B[81] = 1;             // Enabled
  WriteVar(u"ZQ_UefiBootOrder", B);

  BOOT_ORDER_LIST L;
  ASSERT_EQ(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &L), EFI_SUCCESS);
  EXPECT_EQ(L.EntryCount(), 3u);
  EXPECT_EQ(L.EntryAt(0), 0x1234);
  EXPECT_EQ(L.EntryAt(1), 0x0001);
  EXPECT_EQ(L.EntryAt(2), 0xBEEF);
  EXPECT_EQ(L.FindEntry(0xBEEF), 2);
  EXPECT_EQ(L.FindEntry(0x0000), -1);  // slot 3 holds 0 but lies beyond Count
  EXPECT_EQ(L.Sequence[0], 2);
  EXPECT_EQ(L.ModeEnabled, 1);
  EXPECT_EQ(L.Enabled[1], 0);

  // Writing the slot does not raise the count; the two must be changed together for the entry to
  // be found.
  L.SetEntryAt(3, 0x4455);
  L.Count = 4;
  ASSERT_EQ(WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &L), EFI_SUCCESS);
  uint32_t Attributes = 0;
  std::vector<uint8_t> Expected = B;
  Expected[0] = 4;
  // Slot 3 lies at 27 + 3 * 2 = 33, low byte first. Everything else must come back exactly as it
  // was read.
  Expected[33] = 0x55, Expected[34] = 0x44;
  EXPECT_EQ(ReadVar(u"ZQ_LegacyBootOrder", gVendorVariableGuid, &Attributes), Expected);
  // In UEFI, 7 is non-volatile, boot service and runtime access together.
  EXPECT_EQ(Attributes, 7u);
}

TEST_F(PlatformVariablesTest, ListOfWrongSizeOrMissingIsNoList) {
  BOOT_ORDER_LIST L;
  // Filled with a non-zero pattern so that the zeros checked below can only come from the failed
  // read clearing the record.
  SetMem(&L, sizeof(L), 0xCC);
  EXPECT_EQ(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &L), EFI_NOT_FOUND);
  EXPECT_EQ(L.ModeEnabled, 0);
  // Sizes one below and one above 104 show that the length must match exactly; a longer variable
  // is not cut down to fit.
  for (size_t Size : {size_t(1), size_t(103), size_t(105), size_t(400)}) {
    WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(Size, 1));
    SetMem(&L, sizeof(L), 0xCC);
    EXPECT_EQ(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &L), EFI_BAD_BUFFER_SIZE) << Size;
    EXPECT_EQ(L.Count, 0) << Size;
    EXPECT_EQ(L.ModeEnabled, 0) << Size;
  }
}

TEST(BootOrderListRecord, CountAboveTheSlotsIsClamped) {
  BOOT_ORDER_LIST L;
  std::memset(&L, 0, sizeof(L));
  // Slots 0 to 24 hold 1 to 25, so 25 is found in the last slot and 26 nowhere.
  for (UINTN i = 0; i < BOOT_ORDER_LIST_MAX; ++i) L.SetEntryAt(i, static_cast<UINT16>(i + 1));
  L.Count = 0xFFFF;
  EXPECT_EQ(L.EntryCount(), 25u);
  EXPECT_EQ(L.FindEntry(25), 24);
  EXPECT_EQ(L.FindEntry(26), -1);
  EXPECT_EQ(L.EntryAt(25), 0);  // beyond the record
  // An unchecked slot 25 would lie at 27 + 50 = 77, on top of ModeEnabled and UserOrdered, which
  // is why both are checked to be still 0.
  L.SetEntryAt(25, 0x7777);     // ignored
  EXPECT_EQ(L.ModeEnabled, 0);
  EXPECT_EQ(L.UserOrdered, 0);
}

TEST(OptionTag, AccessorsChangeOnlyTheirBits) {
  // 0x1234 << 11 is 0x0091A000 and 2 << 3 is 0x10; the remaining 3 is two flag bits below the
  // class field.
  EXPECT_EQ(MakeDeviceTag(0x1234, 2), 0x0091A013u);
  EXPECT_EQ(MakeEnumerationTag(DEVICE_CLASS_REMOVABLE_BLOCK), 0x08u);
  EXPECT_EQ(MakeEnumerationTag(DEVICE_CLASS_FIXED_BLOCK) & TAG_VALID, 0u);

  // Sets bits on both sides of the class and key fields, so a setter that spills over or clears
  // too much changes High.
  const UINT32 High = 0xF0000000u | TAG_BOOT_BLOCKED | TAG_HAS_BACKUP | TAG_VALID;
  UINT32 T = SetTagDeviceClass(High, 0xAB);
  EXPECT_EQ(GetTagDeviceClass(T), 0xAB);
  EXPECT_EQ(T & ~TAG_DEVICE_CLASS_MASK, High);
  T = SetTagDeviceKey(T, 0xFEDC);
  EXPECT_EQ(GetTagDeviceKey(T), 0xFEDC);
  EXPECT_EQ(GetTagDeviceClass(T), 0xAB);
  EXPECT_EQ(T & ~(TAG_DEVICE_CLASS_MASK | TAG_DEVICE_KEY_MASK), High);
  EXPECT_EQ(TAG_BOOT_BLOCKED, 0x08000000u);
  // A foreign option's tag of 0 has every bit clear.
  EXPECT_EQ(GetTagDeviceClass(0) | GetTagDeviceKey(0), 0);
}

TEST_F(PlatformVariablesTest, OptionAndBackupNames) {
  CHAR16 Backup[BACKUP_OPTION_NAME_CHARS];
  // Backup names use eight lower-case digits and load option names four upper-case ones, so the
  // two never coincide for the same number.
  BuildBackupOptionName(0x00AB, Backup);
  EXPECT_EQ(emu::Narrow(reinterpret_cast<const char16_t *>(Backup)), "Boot000000ab");
  BuildBackupOptionName(0xF00D, Backup);
  EXPECT_EQ(emu::Narrow(reinterpret_cast<const char16_t *>(Backup)), "Boot0000f00d");
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, 0xFFFF, Name);
  EXPECT_EQ(emu::Narrow(reinterpret_cast<const char16_t *>(Name)), "BootFFFF");
  BuildLoadOptionName(LOAD_OPTION_TYPE_DRIVER, 0x0A0B, Name);
  EXPECT_EQ(emu::Narrow(reinterpret_cast<const char16_t *>(Name)), "Driver0A0B");
}

TEST(OptionalDataMarkers, MarkerGuidBytesAndBbsTemplate) {
  EXPECT_EQ(std::memcmp(AUTO_OPTION_MARKER, &gAutoOptionMarkerGuid, 16), 0);
  EXPECT_TRUE(IsAutoOptionMarker(AUTO_OPTION_MARKER, 16));
  EXPECT_FALSE(IsAutoOptionMarker(AUTO_OPTION_MARKER, 15));
  UINT8 Other[16];
  std::memcpy(Other, AUTO_OPTION_MARKER, 16);
  // A single bit flipped in the last byte shows that all 16 bytes are compared.
  Other[15] ^= 1;
  EXPECT_FALSE(IsAutoOptionMarker(Other, 16));
  EXPECT_FALSE(IsAutoOptionMarker(nullptr, 16));

  const std::vector<uint8_t> Bbs(LEGACY_BBS_NODE_TEMPLATE, LEGACY_BBS_NODE_TEMPLATE + LEGACY_BBS_NODE_SIZE);
  EXPECT_EQ(Bbs, (std::vector<uint8_t>{0x05, 0x01, 0x09, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
  EXPECT_EQ(LEGACY_OPTION_MARKER, 0xFFFF);
}

TEST_F(PlatformVariablesTest, Disk0MapBuildAndParse) {
  const CHAR16 *Strings[] = {u"PciRoot(0x0)/Pci(0x1F,0x2)", u"", u"X"};
  PoolBuffer Record;
  ASSERT_EQ(BuildDisk0Map(Strings, 3, &Record), EFI_SUCCESS);
  std::vector<uint8_t> Expected;
  // The record opens with a 64-bit count; the strings follow back to back, each with its NUL and
  // no padding.
  Put64(Expected, 3);
  Append(Expected, Ucs2(u"PciRoot(0x0)/Pci(0x1F,0x2)"));
  Append(Expected, Ucs2(u""));
  Append(Expected, Ucs2(u"X"));
  ASSERT_EQ(std::vector<uint8_t>(Record.Data(), Record.Data() + Record.Size()), Expected);

  Disk0MapView View;
  ASSERT_EQ(View.Parse(Record.Data(), Record.Size()), EFI_SUCCESS);
  EXPECT_EQ(View.Count(), 3u);
  // Next() advances this offset, so a walk has to start from 0.
  UINTN Offset = 0;
  const UINT8 *S = nullptr;
  UINTN Bytes = 0;
  std::vector<UINTN> Sizes;
  while (View.Next(&Offset, &S, &Bytes)) Sizes.push_back(Bytes);
  // Sizes are in bytes and include the NUL: 26 characters give 27 * 2 = 54, the empty string 2,
  // and "X" 4.
  EXPECT_EQ(Sizes, (std::vector<UINTN>{54, 2, 4}));

  PoolBuffer Empty;
  ASSERT_EQ(BuildDisk0Map(nullptr, 0, &Empty), EFI_SUCCESS);
  EXPECT_EQ(Empty.Size(), 8u);
  const CHAR16 *WithNull[] = {u"A", nullptr};
  EXPECT_EQ(BuildDisk0Map(WithNull, 2, &Empty), EFI_INVALID_PARAMETER);
}

TEST(Disk0MapRecord, MalformedRecordsAreRefused) {
  auto Make = [](uint64_t Count, std::vector<uint8_t> Tail) {
    std::vector<uint8_t> B;
    Put64(B, Count);
    Append(B, Tail);
    return B;
  };
  // A record is valid only when exactly Count strings use up every byte after the 8-byte header.
  // In the odd-offset case the bytes 41 00 00 42 contain two zeros in a row, but read as 16-bit
  // units they are 0x0041 and 0x4200, so no string ends there.
  struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
    bool Valid;
  } Cases[] = {
      {"header only, count 0", Make(0, {}), true},
      {"one string", Make(1, {'A', 0, 0, 0}), true},
      {"short header", {0, 0, 0, 0, 0, 0, 0}, false},
      {"count above the strings", Make(2, {'A', 0, 0, 0}), false},
      {"huge count", Make(~0ull, {'A', 0, 0, 0}), false},
      {"bytes after the last string", Make(1, {'A', 0, 0, 0, 0x42}), false},
      {"string without NUL", Make(1, {'A', 0, 'B', 0}), false},
      {"zero pair at odd offset", Make(1, {'A', 0, 0, 'B'}), false},
      {"lone trailing byte", Make(1, {0}), false},
  };
  for (const auto &C : Cases) {
    Disk0MapView View;
    EXPECT_EQ(!EFI_ERROR(View.Parse(C.Bytes.data(), C.Bytes.size())), C.Valid) << C.Name;
  }
}

TEST_F(PlatformVariablesTest, SetupOptionBytes) {
  WriteVar(u"ZQ_BootOptions", {1, 9, 1, 0, 0, 2});
  ZQ_BOOT_OPTIONS B;
  ASSERT_EQ(ReadBootOptions(&B), EFI_SUCCESS);
  EXPECT_TRUE(B.NetworkBootEnumerated());
  EXPECT_TRUE(B.FastBootEnabled());
  EXPECT_FALSE(B.IsFullBootRequired());
  EXPECT_FALSE(B.RemovableBootEnabled());
  EXPECT_TRUE(B.UsbBootEnabled());
  WriteVar(u"ZQ_BootOptions", {2, 0, 2, 5, 1, 0});
  ASSERT_EQ(ReadBootOptions(&B), EFI_SUCCESS);
  EXPECT_FALSE(B.NetworkBootEnumerated());  // only 1 enables
  EXPECT_FALSE(B.FastBootEnabled());
  EXPECT_TRUE(B.IsFullBootRequired());
  // One byte short of the six-byte record, so it is refused and USB boot reads as off.
  WriteVar(u"ZQ_BootOptions", {1, 1, 1, 1, 1});
  EXPECT_EQ(ReadBootOptions(&B), EFI_BAD_BUFFER_SIZE);
  EXPECT_FALSE(B.UsbBootEnabled());

  std::vector<uint8_t> S(16, 0);
  // The minimum length is 16 bits, low byte first: 0x0C + 0x01 * 256 = 268. Reading one byte would
  // give 12.
  S[0] = 0x0C, S[1] = 0x01;  // 268
  S[2] = 1, S[6] = 0, S[7] = 1, S[11] = 1;
  WriteVar(u"ZQ_SecurityOptions", S);
  ZQ_SECURITY_OPTIONS Sec;
  ASSERT_EQ(ReadSecurityOptions(&Sec), EFI_SUCCESS);
  EXPECT_EQ(Sec.MinimumLength(), 268);
  EXPECT_TRUE(Sec.IsSymbolRequired());
  EXPECT_FALSE(Sec.IsNumberRequired());
  EXPECT_FALSE(Sec.AreSpacesAllowed());
  EXPECT_TRUE(Sec.IsLegacyEmptyListFullBoot());
  EXPECT_TRUE(Sec.IsClearPasswordJumperHonoured());
  DeleteVar(u"ZQ_SecurityOptions");
  EXPECT_EQ(ReadSecurityOptions(&Sec), EFI_NOT_FOUND);
  // The 268 from the earlier read must not survive a read that finds no variable.
  EXPECT_EQ(Sec.MinimumLength(), 0);
}
