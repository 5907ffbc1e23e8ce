// Setup string marshal: the category text of a list as handed to the emulated setup string channel
// and as stored for fast boots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootmanager/legacy_options.h"
#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"
#include "bootorder/setup_marshal.h"
#include "emulator/smm.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/device_standins.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

using standin::Bytes;

// Two ports of one controller: the paths differ only in the SATA node, so these are two devices of
// the same category.
const Bytes kSataPath = standin::Path(standin::Pci(0x1F, 2), standin::Sata(0));
const Bytes kSataPath2 = standin::Path(standin::Pci(0x1F, 2), standin::Sata(1));
// The MAC byte keeps the paths of several options distinct, while the shared PCI node gives them
// the same label text and lets the label counter tell them apart.
Bytes Ipv4Path(uint8_t Mac) { return standin::Path(standin::Pci(0x1C, 0), standin::Mac(Mac), standin::Ipv4()); }

class MarshalTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The label counters and device state live outside the fixture. Without these resets a label
    // could start at 2 because an earlier test had already used 1.
    ResetSetupMarshalState();
    ResetLabelCounters();
    ResetDeviceCategoryState();
    ResetLegacyModuleState();
    // The description has to be set before Install; a test that wants another setting changes it
    // and installs again.
    M.Smm().Description().SetupStrings = true;
    M.Smm().Install();
  }
  void TearDown() override {
    // The present-device arrays come from the emulated pool and point into this fixture's
    // inventory, so they are dropped while both still exist.
    ResetDeviceCategoryState();
    ResetLegacyModuleState();
    EmulatorTest::TearDown();
  }

  SetupStringRecorder &Strings() { return M.Smm().SetupStrings(); }
  // A string that was never handed over becomes "(null)", so the comparison fails with a readable
  // text instead of reading through a null pointer.
  static std::u16string Str(const CHAR16 *S) { return S != nullptr ? std::u16string(S) : std::u16string(u"(null)"); }

  void PutBoot(uint16_t Number, const Bytes &Path, const Bytes &Optional = {}) {
    static const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    // Takes four bits at a time from the top, so the name has four upper-case digits: 0x10C gives
    // 0, 1, 0, C and thus Boot010C.
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Hex[(Number >> Shift) & 0xF]);
    WriteVar(N, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::Option(1, u"Option", Path, Optional, 0u));
  }
  // The three variables of the library's vendor-list cache.
  void PutVendorLists(const listbytes::List &Uefi, const listbytes::List &Legacy, bool BootOptions = true) {
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(Uefi));
    WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(Legacy));
    // Leaving this one out makes the vendor-list read fail as a whole, although both lists are
    // stored.
    if (BootOptions) WriteVar(u"ZQ_BootOptions", Bytes{1, 0, 0, 0, 1, 1});
  }
  static BOOT_ORDER_LIST List(const std::vector<uint16_t> &Entries) {
    listbytes::List L;
    L.Count = static_cast<uint16_t>(Entries.size());
    L.Entries = Entries;
    // Goes through the same byte builder as the stored variables, so the structure passed in and
    // the stored lists share one layout. The copy needs at least sizeof R bytes from it.
    const Bytes B = listbytes::Bytes(L);
    BOOT_ORDER_LIST R;
    std::memcpy(&R, B.data(), sizeof R);
    return R;
  }
  // Present devices of a kind over inventory records: {record, option number}.
  void SetPresent(DEVICE_KIND Kind, const std::vector<std::pair<BOOT_DEVICE *, uint16_t>> &Devices) {
    DEVICE_KIND_STATE *S = GetDeviceKindState(Kind);
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_NE(S, nullptr);
    S->Present = static_cast<PRESENT_DEVICE *>(AllocateZeroPool(Devices.size() * sizeof(PRESENT_DEVICE)));
    ASSERT_NE(S->Present, nullptr);
    for (size_t i = 0; i < Devices.size(); ++i) {
      S->Present[i].Device = Devices[i].first;
      // The path is the record's own, not a copy, so the record must stay alive as long as the
      // present list is used.
      S->Present[i].DevicePath = Devices[i].first->DevicePath;
      S->Present[i].OptionNumber = Devices[i].second;
      S->Present[i].SortKey = i;
    }
    S->PresentCount = Devices.size();
  }

  // Held by the fixture because SetPresent stores the addresses of its records; they have to stay
  // valid until TearDown has reset the device state.
  standin::StandInInventory Inventory;
};

TEST_F(MarshalTest, UefiTextNamesPresentDevicesAndMarksDisabledEntries) {
  PutBoot(1, kSataPath);
  PutBoot(2, Ipv4Path(1));  // a PXE option whose device is gone
  PutVendorLists({2, {}, {1, 2}, {1, 0}}, {0, {}, {}, {}});
  SetPresent(DEVICE_KIND_UEFI, {{&Inventory.Add(DEVICE_KIND_UEFI, kSataPath, u"HDD:SATA", 1), 1}});
  const BOOT_ORDER_LIST L = List({1, 2});

  BuildUefiMarshal(&L);

  // The disk is present and takes its label from its inventory category. The network option has no
  // present device, so its label is built from the path and the counter; its enable value of 0
  // adds the suffix.
  const std::u16string First = u"HDD:SATA:1\nNETWORK IPV4:EXPANSION:1(Disabled)\n";
  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_UEFI_MARSHAL)), First);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"UEFI_STRING_MARSHAL", gVendorVariableGuid, &Attributes), optbytes::Ucs2(First));
  EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_SETTING);
  EXPECT_EQ(Strings().CallsFor(SETUP_STRING_ID_LEGACY_MARSHAL), 0u);
  EXPECT_FALSE(HasVar(u"LEGACY_STRING_MARSHAL"));

  // A second pass in the same boot: the present device keeps its number, the label counter goes on.
  BuildUefiMarshal(&L);
  const std::u16string Second = u"HDD:SATA:1\nNETWORK IPV4:EXPANSION:2(Disabled)\n";
  ASSERT_EQ(Strings().HistoryCount(), 2u);
  EXPECT_EQ(Str(Strings().HistoryText(0)), First);
  EXPECT_EQ(Str(Strings().HistoryText(1)), Second);
  EXPECT_EQ(ReadVar(u"UEFI_STRING_MARSHAL"), optbytes::Ucs2(Second));
}

TEST_F(MarshalTest, DeletedOptionLeavesNoLineAndNoGapInTheOthersNumbers) {
  // Boot0001 (HDD:SATA:1) and Boot0005 are gone; the others keep the labels they have.
  PutBoot(3, kSataPath2);
  PutBoot(4, Ipv4Path(4));
  PutBoot(6, Ipv4Path(6));
  SetPresent(DEVICE_KIND_UEFI, {{&Inventory.Add(DEVICE_KIND_UEFI, kSataPath, u"HDD:SATA", 1), 1},
                                {&Inventory.Add(DEVICE_KIND_UEFI, kSataPath2, u"HDD:SATA", 2), 3}});
  // Entries 1 and 5 have no Boot#### variable and are skipped before a label is drawn, so Boot0004
  // and Boot0006 get 1 and 2. The disk of Boot0003 still reads 2, because numbers count the
  // present devices and not the lines. No vendor lists are stored, so no line is marked disabled.
  const BOOT_ORDER_LIST L = List({1, 3, 4, 5, 6});

  BuildUefiMarshal(&L);

  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_UEFI_MARSHAL)),
            u"HDD:SATA:2\nNETWORK IPV4:EXPANSION:1\nNETWORK IPV4:EXPANSION:2\n");
}

TEST_F(MarshalTest, ListWithoutLinesLeavesStringAndVariableUntouched) {
  // Both variables start with an old text, so that overwriting as well as deleting them would
  // show.
  const Bytes Old = optbytes::Ucs2(u"HDD:SATA:1\n");
  WriteVar(u"UEFI_STRING_MARSHAL", Old);
  WriteVar(u"LEGACY_STRING_MARSHAL", Old);
  const BOOT_ORDER_LIST Empty = List({});
  // Unlike the empty list this one has a Count of 2, but no option is stored under either number,
  // so it yields no line.
  const BOOT_ORDER_LIST Gone = List({0x40, 0x41});

  BuildUefiMarshal(&Empty);
  BuildUefiMarshal(nullptr);
  BuildUefiMarshal(&Gone);
  BuildLegacyMarshal(&Empty);
  BuildLegacyMarshal(&Gone);

  EXPECT_EQ(Strings().Calls(), 0u);
  EXPECT_EQ(ReadVar(u"UEFI_STRING_MARSHAL"), Old);
  EXPECT_EQ(ReadVar(u"LEGACY_STRING_MARSHAL"), Old);
}

TEST_F(MarshalTest, LegacyLabelsComeFromTheBbsIndexAndTheLegacyListDecidesDisabled) {
  // The BBS index is stored as a 16-bit value, low byte first: 40 becomes 28 00.
  auto Index = [](uint16_t I) { return Bytes{static_cast<uint8_t>(I), static_cast<uint8_t>(I >> 8)}; };
  PutBoot(0x10, standin::Path(standin::Bbs(2), standin::Pci(0x1F, 2)), Index(40));
  PutBoot(0x11, standin::Path(standin::Bbs(3), standin::Pci(0x14, 0), standin::Usb(0xFF, 0xFF)), Index(18));
  PutBoot(0x12, standin::Path(standin::Bbs(6), standin::Pci(0x1C, 0), standin::Ipv4()), Index(21));
  PutBoot(0x13, standin::Path(standin::Bbs(2), standin::Pci(0x14, 0), standin::Usb(0xFF, 0xFF)), Index(19));
  PutBoot(0x14, standin::Path(standin::Bbs(2), standin::Pci(0x1F, 2)));  // no optional data: index 0
  // 0x12 is disabled in the legacy list; 0x13 only in the UEFI list, which does not count for it.
  PutVendorLists({1, {}, {0x13}, {0}}, {5, {}, {0x10, 0x11, 0x12, 0x13, 0x14}, {1, 1, 0, 1, 1}});
  const BOOT_ORDER_LIST L = List({0x10, 0x11, 0x12, 0x13, 0x14});

  BuildLegacyMarshal(&L);

  // Lines follow list order, with indexes 40, 18, 21, 19 and 0. Options 0x10 and 0x13 share BBS
  // type 2 and still get different labels, so the index decides and not the type. The UEFI list's
  // 0 for 0x13 leaves no suffix there.
  const std::u16string Text =
      u":EXPANSION\nCDROM:EXPANSION\nNETWORK:EXPANSION:1(Disabled)\nHDD:EXPANSION:1\n:EXPANSION\n";
  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_LEGACY_MARSHAL)), Text);
  EXPECT_EQ(ReadVar(u"LEGACY_STRING_MARSHAL"), optbytes::Ucs2(Text));
  EXPECT_EQ(Strings().CallsFor(SETUP_STRING_ID_UEFI_MARSHAL), 0u);
}

TEST_F(MarshalTest, LegacyPresentDevicesUseTheirNumberedCategory) {
  // The index 0xFFFF in the optional data does not matter here, since a present device's category
  // comes before the label made from the index.
  PutBoot(0x20, standin::Path(standin::Bbs(2), standin::Pci(0x1F, 2)), Bytes{0xFF, 0xFF});
  SetPresent(DEVICE_KIND_LEGACY, {{&Inventory.Add(DEVICE_KIND_LEGACY, kSataPath, u"HDD:SATA", 3), 0x20}});
  const BOOT_ORDER_LIST L = List({0x20});

  BuildLegacyMarshal(&L);

  // The number is 1 although the record was added with 3: it is the device's place among the
  // present ones of its category.
  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_LEGACY_MARSHAL)), u"HDD:SATA:1\n");
}

TEST_F(MarshalTest, NothingIsDisabledUntilAllThreeVendorVariablesCanBeRead) {
  PutBoot(1, Ipv4Path(1));
  PutVendorLists({1, {}, {1}, {0}}, {0, {}, {}, {}}, /*BootOptions=*/false);
  const BOOT_ORDER_LIST L = List({1});

  BuildUefiMarshal(&L);
  // The stored enable value of 0 has no effect yet, because the lists count only when all three
  // variables can be read.
  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_UEFI_MARSHAL)), u"NETWORK IPV4:EXPANSION:1\n");

  // The failed read is not remembered: the next use reads again.
  WriteVar(u"ZQ_BootOptions", Bytes{1, 0, 0, 0, 1, 1});
  BuildUefiMarshal(&L);
  // The suffix appears now, and the number is 2 because the counter was not reset between the two
  // builds.
  EXPECT_EQ(Str(Strings().Last(SETUP_STRING_ID_UEFI_MARSHAL)), u"NETWORK IPV4:EXPANSION:2(Disabled)\n");
}

TEST_F(MarshalTest, WithoutTheSetupStringChannelTheTextIsStillStored) {
  M.Smm().Description().SetupStrings = false;
  M.Smm().Install();
  // SetUp has already installed the channel once, so whatever the marshal kept from that must go
  // before the channel's absence can show.
  ResetSetupMarshalState();
  PutBoot(1, Ipv4Path(1));
  const BOOT_ORDER_LIST L = List({1});

  BuildUefiMarshal(&L);

  EXPECT_EQ(ReadVar(u"UEFI_STRING_MARSHAL"), optbytes::Ucs2(u"NETWORK IPV4:EXPANSION:1\n"));
  CHAR16 Text[] = u"x";
  // Called directly, the missing channel is reported; the build above went on to store its text
  // all the same.
  EXPECT_EQ(SetSetupString(SETUP_STRING_ID_UEFI_MARSHAL, Text), EFI_NOT_FOUND);
}

TEST_F(MarshalTest, SetSetupStringPassesIdAndTextAndReturnsTheChannelsStatus) {
  CHAR16 Text[] = u"HDD:SATA:1\n";
  Strings().SetAnswer(EFI_DEVICE_ERROR);
  EXPECT_EQ(SetSetupString(0x7B, Text), EFI_DEVICE_ERROR);
  // The null text is refused before the channel is reached: the status is not the channel's
  // prepared answer, and the history below holds one call only.
  EXPECT_EQ(SetSetupString(0x7A, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Strings().HistoryCount(), 1u);
  EXPECT_EQ(Strings().HistoryId(0), 0x7Bu);
  EXPECT_EQ(Str(Strings().HistoryText(0)), Text);
}

// Pool exhaustion at every point of a long text: either the complete text with whole lines, or
// nothing; never a cut line, never a leaked block.
TEST_F(MarshalTest, AllocationFailureDropsTheTextButNeverCutsALine) {
  std::vector<uint16_t> Numbers;
  for (uint16_t i = 0; i < 25; ++i) {
    PutBoot(static_cast<uint16_t>(0x100 + i), Ipv4Path(static_cast<uint8_t>(i)));
    Numbers.push_back(static_cast<uint16_t>(0x100 + i));
  }
  const BOOT_ORDER_LIST L = List(Numbers);
  const std::u16string Prefix = u"NETWORK IPV4:EXPANSION:";
  bool SawComplete = false, SawDropped = false;
  // Each round lets one more allocation succeed, so the failure moves through the whole build. The
  // upper bound only keeps the loop finite if no round ever completes.
  for (long After = 0; After < 2000 && !SawComplete; ++After) {
    // Numbers, recorded strings and the variable start afresh, so what is found after the build
    // comes from this round.
    ResetLabelCounters();
    Strings().Reset();
    DeleteVar(u"UEFI_STRING_MARSHAL");
    // Counted after the clean-up above, so that any difference is due to the build alone.
    const size_t Live = M.LivePoolBlocks();
    M.FailAllocationsAfter(After);
    BuildUefiMarshal(&L);
    // Injection ends before the checks, which use the emulator themselves.
    M.FailAllocationsAfter(-1);
    ASSERT_EQ(M.LivePoolBlocks(), Live) << "after " << After;

    const CHAR16 *Handed = Strings().Last(SETUP_STRING_ID_UEFI_MARSHAL);
    if (Handed == nullptr) {
      SawDropped = true;
      EXPECT_FALSE(HasVar(u"UEFI_STRING_MARSHAL")) << "after " << After;
      continue;
    }
    const std::u16string Text(Handed);
    EXPECT_EQ(ReadVar(u"UEFI_STRING_MARSHAL"), optbytes::Ucs2(Text)) << "after " << After;
    ASSERT_FALSE(Text.empty());
    // The line loop relies on this: without a final newline, find would return npos, End + 1 would
    // wrap to 0 and the loop would never end.
    ASSERT_EQ(Text.back(), u'\n') << "after " << After;
    size_t Lines = 0;
    for (size_t Start = 0; Start < Text.size(); ++Lines) {
      const size_t End = Text.find(u'\n', Start);
      const std::u16string Line = Text.substr(Start, End - Start);
      ASSERT_EQ(Line.rfind(Prefix, 0), 0u) << emu::Narrow(Line);
      // Something must follow the prefix, which catches a line cut right after its last colon.
      ASSERT_GT(Line.size(), Prefix.size()) << emu::Narrow(Line);
      Start = End + 1;
    }
    // Only all 25 lines end the search; a shorter text of whole lines moves on to the next failure
    // point.
    SawComplete = Lines == 25;
  }
  // Together these prove that the injected failure did hit the build and that the loop reached a
  // round with enough memory.
  EXPECT_TRUE(SawDropped);
  EXPECT_TRUE(SawComplete);
}

}  // namespace
