// Device options: creation for a new inventory device, the quiet next boot, deletion of the option
// of a removed device, devices that get no option, the failure paths and the legacy kind.
#include "tests/bootorder/device_options_fixture.h"

#include "emulator/devices.h"

using namespace dopt;
using standin::Bytes;

namespace {

constexpr uint32_t kDisk0Tag = 0x9013;  // (0x12 << 11) | (2 << 3) | 3

// Boot0000 already belongs to an unrelated option, so the device must be given the next free
// number, 1. The foreign option sits on another path and carries no tag, which leaves the run no
// ground to adopt it or to change it.
TEST_F(DeviceOptionsTest, NewSataDiskGetsOneTaggedOptionAppendedToBootOrder) {
  AddDisk(0);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  InstallInventory();
  const std::vector<uint8_t> Other = optbytes::Option(1, u"Network", OtherPath());
  PutOption(0, Other);
  PutBootOrder({0});
  PutUefiList({0});

  Run();

  uint32_t Attributes = 0;
  // The whole record is compared byte for byte: attributes 0, so a created option starts inactive,
  // then name, path, marker and tag. The expected bytes come from the fixture's own builder, so an
  // error in the driver's encoding cannot cancel itself out.
  EXPECT_EQ(ReadVar(OptionName(1), gEfiGlobalVariableGuid, &Attributes),
            DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
  EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_SETTING);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(Option(0), Other) << "an unrelated option stays as it is";
  EXPECT_FALSE(Option(2).has_value()) << "exactly one option for the device";
  EXPECT_EQ(TrackedNumbers(), (std::vector<uint16_t>{1}));
}

// Variables outlive NextBoot, while disks and inventory do not and have to be built again. With
// key, class and path unchanged, the second boot must recognise Boot0000 by the key in its tag.
TEST_F(DeviceOptionsTest, NextBootFindsTheOptionByKeyAndWritesNothing) {
  AddDisk(0);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  InstallInventory();
  PutUefiList({});
  Run();
  ASSERT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
  // Taken before the reboot, so that the later comparison shows the stored bytes are untouched and
  // not merely equivalent.
  const std::vector<uint8_t> Created = *Option(0);

  NextBoot();
  AddDisk(0);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  InstallInventory();
  Run();

  // The counter restarts with the boot, so the writes of the creating run are not in it. Zero
  // means that neither the option, BootOrder nor the vendor list was rewritten, even with equal
  // content.
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
  EXPECT_EQ(Option(0), Created);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(TrackedNumbers(), (std::vector<uint16_t>{0}));

  // The same inventory a second time in the same boot: the tracked copy is recognised.
  Run();
  // Still the total of both runs in this boot. The tracked list holding one number shows that the
  // repeated device was not added twice.
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
  EXPECT_EQ(TrackedNumbers(), (std::vector<uint16_t>{0}));
}

TEST_F(DeviceOptionsTest, RemovedDiskLosesItsOptionAtTheFinalCall) {
  AddDisk(0);
  AddDisk(1);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(1), 0x0013, 2, kDisk1Name);
  InstallInventory();
  PutUefiList({});
  Run();
  ASSERT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1}));
  // The second disk's tag follows the same formula with key 0x13: 0x13 << 11 is 0x9800, 2 << 3 is
  // 0x10, and the low bits are 3, which gives 0x9813.
  ASSERT_EQ(Option(1), DeviceOption(u"SATA Disk 1", DiskPath(1), 0x9813));
  // Puts number 1 into the vendor list too, so the check below can show that the deletion removes
  // it from there as well as from BootOrder.
  PutUefiList({0, 1});  // as the reconciliation would have listed them

  NextBoot();
  AddDisk(0);
  AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  InstallInventory();
  Run();

  // No inventory device has key 0x13 any more, so the tagged option is an orphan and goes.
  // Boot0000, whose device is still present, keeps its content and its place in both lists.
  EXPECT_FALSE(Option(1).has_value());
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(UefiListEntries(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(Option(0), DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
}

// A device that is present but switched off or unmanaged differs from a removed one: its option
// must survive with the blocked bit set, and it must not enter the tracked list.
TEST_F(DeviceOptionsTest, DisabledOrUnmanagedDeviceGetsNoOptionAndKeepsItsBlock) {
  struct Case {
    const char *Name;
    BOOLEAN Enabled, Managed;
  };
  for (const Case &C : {Case{"disabled", FALSE, TRUE}, Case{"unmanaged", TRUE, FALSE}}) {
    SCOPED_TRACE(C.Name);
    NextBoot();
    AddDisk(0);
    BOOT_DEVICE &D = AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
    D.DeviceEnabled = C.Enabled;
    D.Managed = C.Managed;
    InstallInventory();
    const std::vector<uint8_t> Blocked = DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag | TAG_BOOT_BLOCKED);
    PutOption(2, Blocked);
    PutBootOrder({2});
    PutUefiList({2});

    Run();

    // The fixture's own writes above are not counted, so zero covers the run alone: no unblocking,
    // no delete, no list update.
    EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
    EXPECT_EQ(Option(2), Blocked);
    // Number 0 is free here, so an option wrongly created for the device would show up under it.
    EXPECT_FALSE(Option(0).has_value());
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2}));
    EXPECT_TRUE(TrackedNumbers().empty());
  }
}

// A vendor list that cannot be read keeps the run closed; one that was never written (the first
// boot) is an empty list, so the device gets its option in the boot that first sees it.
TEST_F(DeviceOptionsTest, UnreadableVendorListFailsEveryDeviceUntilItCanBeRead) {
  AddDisk(0);
  BOOT_DEVICE &D = AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
  InstallInventory();

  BOOT_DEVICE Copy = D;
  // A recognisable start value: a failing call must leave the caller's number alone, which the
  // check after it proves.
  UINT16 Number = 0xABCD;
  WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(60, 0));  // a record of the wrong size
  EXPECT_EQ(EnsureOptionForDevice(&Copy, &Number, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_PER_DEVICE), EFI_NOT_FOUND);
  EXPECT_EQ(Number, 0xABCD);
  // The final call takes no device and closes the run that a per-device call opened. With the list
  // unreadable nothing was opened, so there is nothing to close and it reports EFI_NOT_FOUND.
  EXPECT_EQ(EnsureOptionForDevice(nullptr, nullptr, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_FINAL), EFI_NOT_FOUND)
      << "no run was opened";
  Run();
  EXPECT_FALSE(Option(0).has_value());
  EXPECT_FALSE(HasVar(u"BootOrder", gEfiGlobalVariableGuid));
  EXPECT_TRUE(TrackedNumbers().empty());

  // The next call tries again: with no list at all the run opens on an empty one.
  M.Variables().Erase(u"ZQ_UefiBootOrder", gVendorVariableGuid);
  // The failure was not remembered: the same call in the same boot now succeeds and hands out 0,
  // the first free number in a store without options. The final call then has an open run to
  // close.
  EXPECT_EQ(EnsureOptionForDevice(&Copy, &Number, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_PER_DEVICE), EFI_SUCCESS);
  EXPECT_EQ(Number, 0);
  EXPECT_EQ(EnsureOptionForDevice(nullptr, nullptr, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_FINAL), EFI_SUCCESS);
  EXPECT_EQ(Option(0), DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
}

TEST_F(DeviceOptionsTest, DeviceWithoutNameOrPathGetsNoOption) {
  // A node's length includes its 4-byte header, so a length of 0 is invalid and a walk that
  // trusted it would never advance.
  Bytes Malformed = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};  // node length 0
  struct Case {
    const char *Name;
    EFI_HII_HANDLE Handle;
    EFI_STRING_ID Id;
    bool BadPath;
    EFI_STATUS Expected;
  };
  // The first two cases fail on the name, the third on the path. Its name is valid, so the
  // different status can come from the path alone.
  for (const Case &C : {Case{"string id unknown", kNames, 99, false, EFI_NOT_FOUND},
                        Case{"no package list", nullptr, kDisk0Name, false, EFI_NOT_FOUND},
                        Case{"malformed path", kNames, kDisk0Name, true, EFI_INVALID_PARAMETER}}) {
    SCOPED_TRACE(C.Name);
    NextBoot();
    AddDisk(0);
    BOOT_DEVICE &D = AddDevice(DEVICE_KIND_UEFI, C.BadPath ? Malformed : DiskPath(0), 0x0012, 2, C.Id);
    D.HiiHandle = C.Handle;
    InstallInventory();
    PutBootOrder({});
    PutUefiList({});

    BOOT_DEVICE Copy = D;
    UINT16 Number = 0;
    EXPECT_EQ(EnsureOptionForDevice(&Copy, &Number, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_PER_DEVICE), C.Expected);
    // A device that fails does not spoil the run: it was opened by the call before and still
    // closes with success.
    EXPECT_EQ(EnsureOptionForDevice(nullptr, nullptr, DEVICE_KIND_UEFI, nullptr, DEVICE_OPTION_FINAL), EFI_SUCCESS);
    Run();
    EXPECT_FALSE(Option(0).has_value());
    EXPECT_TRUE(BootOrder().empty());
    EXPECT_TRUE(TrackedNumbers().empty());
  }
}

TEST_F(DeviceOptionsTest, NameFollowsPlatformLangWithEnglishFallback) {
  // NextBoot leaves the string database as it is, so this translation is available in all three
  // cases.
  M.Hii().AddString(kNames, kDisk0Name, "de-DE", u"SATA-Platte 0");
  struct Case {
    const char *Lang;  // null: PlatformLang absent
    std::u16string Expected;
  };
  for (const Case &C : {Case{"de-DE", u"SATA-Platte 0"}, Case{"fr-FR", u"SATA Disk 0"}, Case{nullptr, u"SATA Disk 0"}}) {
    SCOPED_TRACE(C.Lang != nullptr ? C.Lang : "absent");
    NextBoot();
    AddDisk(0);
    AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
    InstallInventory();
    // The option of the previous case would be found by its key and kept with its old name.
    // Deleting it and BootOrder makes each case create Boot0000 afresh.
    DeleteVar(u"BootOrder", gEfiGlobalVariableGuid);
    DeleteVar(OptionName(0), gEfiGlobalVariableGuid);
    PutUefiList({});
    if (C.Lang != nullptr) {
      std::string L(C.Lang);
      // The size includes the terminating NUL, so "de-DE" is stored as 6 bytes.
      WriteVar(u"PlatformLang", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
               std::vector<uint8_t>(L.c_str(), L.c_str() + L.size() + 1));
    } else {
      // The language written by the previous case is still stored and has to be removed for the
      // absent case to be real.
      DeleteVar(u"PlatformLang", gEfiGlobalVariableGuid);
    }
    Run();
    EXPECT_EQ(Option(0), DeviceOption(C.Expected, DiskPath(0), kDisk0Tag));
  }
}

// The kind is checked for per-device and final calls alike. EnsureDeviceOptions returns no status,
// so for it the absence of writes is what can be checked.
TEST_F(DeviceOptionsTest, KindTwoOrMoreIsRefused) {
  BOOT_DEVICE D{};
  UINT16 Number = 0;
  EXPECT_EQ(EnsureOptionForDevice(&D, &Number, DEVICE_KIND_COUNT, nullptr, DEVICE_OPTION_PER_DEVICE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnsureOptionForDevice(nullptr, nullptr, 7, nullptr, DEVICE_OPTION_FINAL), EFI_INVALID_PARAMETER);
  EnsureDeviceOptions(Inventory->Head(DEVICE_KIND_UEFI), 2, nullptr);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
}

TEST_F(DeviceOptionsTest, LegacyDeviceGetsBbsNodeAndIndexMarker) {
  AddDevice(DEVICE_KIND_LEGACY, DiskPath(2), 0x0012, 2, kDisk0Name);
  InstallInventory();
  WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(listbytes::List{}));

  Run(DEVICE_KIND_LEGACY);

  // A BBS node of 9 bytes: 4 of header, 2 of device type, 2 of status flags and an empty string's
  // NUL. It has no end node, because the device's own path follows directly and ends the whole.
  Bytes Path = {0x05, 0x01, 0x09, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00};
  const Bytes Disk = DiskPath(2);
  Path.insert(Path.end(), Disk.begin(), Disk.end());
  // A legacy option carries two bytes of optional data in place of the 16-byte marker. That is the
  // field in which the acceptance tests below put the BBS index.
  EXPECT_EQ(Option(0), optbytes::Option(0, u"SATA Disk 0", Path, {0xFF, 0xFF}, kDisk0Tag));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(TrackedNumbers(DEVICE_KIND_LEGACY), (std::vector<uint16_t>{0}));
  // Tracked devices are kept per kind, so a legacy run must not show up in the UEFI list.
  EXPECT_TRUE(TrackedNumbers(DEVICE_KIND_UEFI).empty());
}

// The legacy acceptance: the option's BBS index names a table entry that fits the device.
TEST_F(DeviceOptionsTest, LegacyAcceptanceFollowsTheBbsEntry) {
  std::vector<BBS_TABLE> Table(30);
  std::memset(Table.data(), 0, Table.size() * sizeof(BBS_TABLE));
  Table[3].DeviceType = BBS_HARDDISK;
  Table[3].IBV1 = 0x12;  // SATA port 2
  Table[4].DeviceType = 0;  // unused entry
  Table[5].DeviceType = BBS_CDROM;
  Table[5].IBV1 = 0x12;
  const BBS_TABLE_VIEW View = {Table.data(), Table.size()};

  struct Case {
    const char *Name;
    uint16_t Index;
    uint8_t DeviceClass;
    uint16_t Port;
    size_t Count;
    bool Expected;
    uint8_t ExpectedClass;
  };
  // Class goes in as 3 and changes on acceptance alone: to 2 for the hard disk entry, to 1 for the
  // CD-ROM entry. The last case names entry 3, which would fit, but with a count of 3 the valid
  // indices end at 2.
  for (const Case &C : {Case{"disk on port 2", 3, 2, 2, 30, true, 2},
                        Case{"removable device against a disk entry", 3, 1, 2, 30, false, 3},
                        Case{"other SATA port", 3, 2, 1, 30, false, 3},
                        Case{"unused entry", 4, 2, 2, 30, false, 3},
                        Case{"CD-ROM entry narrows the class to 1", 5, 3, 2, 30, true, 1},
                        Case{"index beyond the reported count", 3, 2, 2, 3, false, 3}}) {
    SCOPED_TRACE(C.Name);
    Bytes DevicePath = DiskPath(C.Port);
    BOOT_DEVICE D{};
    D.DevicePath = standin::AsPath(DevicePath);
    D.DeviceClass = C.DeviceClass;
    D.DeviceEnabled = TRUE;
    // A BBS node of type 2 followed by the device's own path.
    Bytes OptionPath = {0x05, 0x01, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    OptionPath.insert(OptionPath.end(), DevicePath.begin(), DevicePath.end());
    // The index is stored low byte first, so index 5 becomes 05 00. The option points into this
    // buffer, which must outlive the call.
    Bytes Optional = {static_cast<uint8_t>(C.Index), 0};
    BOOT_LOAD_OPTION O{};
    O.FilePath = standin::AsPath(OptionPath);
    O.OptionalData = Optional.data();
    O.OptionalDataSize = 2;
    const BBS_TABLE_VIEW Shown = {View.Entries, C.Count};
    UINT8 Class = 3;
    EXPECT_EQ(AcceptsLegacyOption(&O, &D, &Shown, &Class) != FALSE, C.Expected);
    EXPECT_EQ(Class, C.ExpectedClass);
  }
}

}  // namespace

namespace {

// Indices 18-28 also need the PCI function at the entry's location, with a path that matches.
TEST_F(DeviceOptionsTest, LegacyAcceptanceOfAddInIndicesChecksThePciFunction) {
  emu::PciFunctionDesc Nic;
  Nic.Id = "addin";
  Nic.Device = 0x1C;
  Nic.Function = 0;
  Nic.BaseClass = 0x02;
  M.Devices().AddPci(Nic);
  M.Devices().Install();
  Bytes PciPath = M.Devices().DevicePath("addin");
  // Without a real path the option and the device could not be shown to match, and a refusal would
  // prove nothing.
  ASSERT_FALSE(PciPath.empty());

  std::vector<BBS_TABLE> Table(30);
  std::memset(Table.data(), 0, Table.size() * sizeof(BBS_TABLE));
  // Both entries have the same type and, apart from the device number, the same zeroed location.
  // Whatever separates the two results must come from the PCI lookup.
  for (uint16_t Index : {21, 22}) Table[Index].DeviceType = BBS_EMBED_NETWORK;
  Table[21].Device = 0x1C;  // the add-in function
  Table[22].Device = 0x1D;  // nothing there
  const BBS_TABLE_VIEW View = {Table.data(), Table.size()};

  BOOT_DEVICE D{};
  D.DevicePath = standin::AsPath(PciPath);
  D.DeviceClass = 1;
  D.DeviceEnabled = TRUE;
  Bytes OptionPath = {0x05, 0x01, 0x09, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00};
  OptionPath.insert(OptionPath.end(), PciPath.begin(), PciPath.end());
  for (uint16_t Index : {21, 22}) {
    SCOPED_TRACE(Index);
    Bytes Optional = {static_cast<uint8_t>(Index), 0};
    BOOT_LOAD_OPTION O{};
    O.FilePath = standin::AsPath(OptionPath);
    O.OptionalData = Optional.data();
    O.OptionalDataSize = 2;
    UINT8 Class = 3;
    // Option path and device path agree for both indices. Index 21 points at 1C.0, where the
    // function was added, and is accepted; 22 points at 1D.0, where none exists, and is refused.
    EXPECT_EQ(AcceptsLegacyOption(&O, &D, &View, &Class) != FALSE, Index == 21);
  }
}

}  // namespace
