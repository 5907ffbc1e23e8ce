// Keeping stored legacy options in step with the BBS table: refresh, index fix-ups, pruning,
// deletion, and the vendor-list cache.
#include "platform/services.h"
#include "tests/bootmanager/legacy_support.h"

namespace {

class LegacySyncTest : public LegacyTest {
 protected:
  // A SATA disk at index 1, a SATA CD at index 3, a NIC's PCI function at index 21, an entry that
  // may not boot (5) and one whose device is missing (6).
  void Describe() {
    M.Devices().AddDisk(SataDisk("hdd0", 0));
    emu::ElToritoDesc D;
    M.Devices().AddDisk(CdDisk("cd0", emu::DiskBus::Sata, 1, &D));
    emu::PciFunctionDesc Lan;
    Lan.Id = "lan";
    Lan.Device = 0x19;
    Lan.BaseClass = 0x02;
    M.Devices().AddPci(Lan);
    emu::BbsEntryDesc &Hdd = AddBbs(1, BBS_HARDDISK, 0x1F, 2);
    Hdd.Ibv1 = 0x10;
    Hdd.Ibv2 = 0xFFFF;
    Hdd.Manufacturer = "ZQ";
    Hdd.Description = "SSD";
    emu::BbsEntryDesc &Cd = AddBbs(3, BBS_CDROM, 0x1F, 2);
    Cd.Ibv1 = 0x11;
    Cd.Ibv2 = 0xFFFF;
    AddBbs(21, BBS_EMBED_NETWORK, 0x19, 0).Description = "PXE";
    AddBbs(5, BBS_HARDDISK, 0x19, 0, BBS_DO_NOT_BOOT_FROM);
    AddBbs(6, BBS_HARDDISK, 0x07, 0);
  }
  std::vector<uint8_t> HddPath(const std::string &Text = "ZQ: SSD", uint16_t Status = 0) {
    return Join(BbsNode(BBS_HARDDISK, Status, Text), M.Devices().DevicePath("hdd0"));
  }
  std::vector<uint8_t> CdPath() { return Join(BbsNode(BBS_CDROM, 0, "CDROM"), M.Devices().DevicePath("cd0")); }
  std::vector<uint8_t> NetPath() {
    std::vector<uint8_t> Ip = {0x03, 0x0C, 0x1B, 0x00};
    Ip.resize(27, 0);
    return Join(BbsNode(BBS_EMBED_NETWORK, 0, ": PXE"), WithTail(M.Devices().DevicePath("lan"), Ip));
  }
  // A UEFI option the legacy code must leave alone.
  void PutUefiOption(uint16_t Number) {
    PutOption(Number, 1, u"Internal Disk", optbytes::PciPath(0x1F, 2), {}, 0);
  }
  struct Stored {
    std::u16string Description;
    std::vector<uint8_t> Path, Data;
    uint32_t Tag = 0;
    uint32_t Attributes = 0;
  };
  std::optional<Stored> Load(uint16_t Number) {
    BOOT_LOAD_OPTION O;
    if (EFI_ERROR(LoadOptionByNumber(Number, &O))) return std::nullopt;
    Stored S{O.Description, PathBytes(O.FilePath), DataBytes(O), O.Tag, O.Attributes};
    ReleaseLoadOption(&O);
    return S;
  }
};

}  // namespace

// ---- RefreshLegacyOptions ---------------------------------------------------------------------

TEST_F(LegacySyncTest, RefreshAddsAnOptionPerUsableEntryOnce) {
  Describe();
  Install();
  PutUefiOption(0);
  PutBootOrder({0});

  ASSERT_EQ(RefreshLegacyOptions(), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 2, 3}));
  struct Expect {
    uint16_t Number;
    std::u16string Description;
    std::vector<uint8_t> Path;
    uint16_t Index;
    uint32_t Tag;
  };
  const std::vector<Expect> Expected = {
      {1, u"ZQ: SSD", HddPath(), 1, 16},
      {2, u"CDROM", CdPath(), 3, 8},
      {3, u": PXE", NetPath(), 21, 16},
  };
  for (const Expect &E : Expected) {
    SCOPED_TRACE(E.Number);
    auto S = Load(E.Number);
    ASSERT_TRUE(S.has_value());
    EXPECT_EQ(S->Description, E.Description);
    EXPECT_EQ(S->Path, E.Path);
    EXPECT_EQ(S->Data, Index(E.Index));
    EXPECT_EQ(S->Tag, E.Tag);
    EXPECT_EQ(S->Attributes, LOAD_OPTION_ACTIVE);
  }
  EXPECT_FALSE(HasVar(Name(4), gEfiGlobalVariableGuid));  // nothing for entries 5 and 6

  const std::vector<uint8_t> Before = ReadVar(Name(1), gEfiGlobalVariableGuid);
  ASSERT_EQ(RefreshLegacyOptions(), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(ReadVar(Name(1), gEfiGlobalVariableGuid), Before);
  EXPECT_FALSE(HasVar(Name(4), gEfiGlobalVariableGuid));
}

TEST_F(LegacySyncTest, RefreshRenamesAnAdoptedOptionInPlace) {
  Describe();
  Install();
  // Adopted for an inventory device: survives pruning, so the merge updates it.
  const uint32_t Tag = AdoptedTag(0x31);
  PutOption(5, 1, u"Old Name", HddPath("Old Name", 0x0004), Index(1), Tag);
  PutBootOrder({5});

  ASSERT_EQ(RefreshLegacyOptions(), EFI_SUCCESS);
  auto S = Load(5);
  ASSERT_TRUE(S.has_value());
  EXPECT_EQ(S->Description, u"ZQ: SSD");
  EXPECT_EQ(S->Path, HddPath("ZQ: SSD", 0));  // the table's status flags win
  EXPECT_EQ(S->Tag, Tag);
  // The disk is present as option 5; only the CD and the NIC were added.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{5, 0, 1}));
  EXPECT_EQ(Load(0)->Data, Index(3));
  EXPECT_EQ(Load(1)->Data, Index(21));
}

// The CSM's status flags of an entry change from boot to boot (media present, a failed boot): a
// stored option of the entry that differs only in them is the same device. The disk option (1)
// keeps its number, its place in BootOrder and its legacy-list entry (here disabled by the user),
// and takes the table's flags; an inactive adopted copy (2) is not taken for a vanished device.
TEST_F(LegacySyncTest, RefreshKeepsOptionsWhoseEntryOnlyChangedItsStatusFlags) {
  Describe();
  Install();
  PutUefiOption(0);
  PutOption(1, 1, u"ZQ: SSD", HddPath("ZQ: SSD", 0x0004), Index(1), 16);
  PutOption(2, 0, u"ZQ: SSD", HddPath("ZQ: SSD", 0x0004), Index(1), AdoptedTag(2));
  PutBootOrder({1, 2, 0});
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({1}, {0}));

  ASSERT_EQ(RefreshLegacyOptions(), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2, 0, 3, 4}));
  auto S = Load(1);
  ASSERT_TRUE(S.has_value());
  EXPECT_EQ(S->Path, HddPath());
  EXPECT_EQ(S->Data, Index(1));
  ASSERT_TRUE(Load(2).has_value());
  EXPECT_EQ(LegacyList(), List({1}, {0}, {1}));
}

TEST_F(LegacySyncTest, RefreshConnectsOnlyDevicesWithALegacyRom) {
  for (const char *Id : {"lan", "lan2"}) {
    emu::PciFunctionDesc P;
    P.Id = Id;
    P.Device = std::string(Id) == "lan" ? 0x19 : 0x1A;
    P.BaseClass = 0x02;
    M.Devices().AddPci(P);
    emu::NetworkDesc N;
    N.Id = std::string(Id) + ".nic";
    N.Controller = Id;
    N.ConnectToAppear = true;
    M.Devices().AddNetwork(N);
  }
  Csm().PciRoms = {"lan"};
  Install();
  ASSERT_FALSE(M.Devices().Present("lan.nic"));

  ASSERT_EQ(RefreshLegacyOptions(), EFI_SUCCESS);
  EXPECT_TRUE(M.Devices().Present("lan.nic"));
  EXPECT_FALSE(M.Devices().Present("lan2.nic"));
  EXPECT_GE(M.Csm().CheckedRoms().size(), 2u);
}

TEST_F(LegacySyncTest, RefreshWithoutCsmWritesNothing) {
  Describe();
  M.Devices().Install();
  PutBootOrder({});
  EXPECT_EQ(RefreshLegacyOptions(), EFI_UNSUPPORTED);
  EXPECT_TRUE(BootOrder().empty());
  EXPECT_FALSE(HasVar(Name(0), gEfiGlobalVariableGuid));
}

// A CSM whose interface has no GetBbsInfo offers no table: the refresh and the priorities stop
// with EFI_UNSUPPORTED instead of calling through the empty slot, and nothing is written.
TEST_F(LegacySyncTest, CsmWithoutGetBbsInfoOffersNoTable) {
  Describe();
  Install();
  PutBootOrder({});
  auto *Bios = LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
  ASSERT_NE(Bios, nullptr);
  Bios->GetBbsInfo = nullptr;
  BBS_TABLE_VIEW View;
  EXPECT_EQ(GetBbsTable(&View), EFI_UNSUPPORTED);
  EXPECT_EQ(View.Count, 0u);
  EXPECT_EQ(RefreshLegacyOptions(), EFI_UNSUPPORTED);
  EXPECT_TRUE(BootOrder().empty());
  EXPECT_FALSE(HasVar(Name(0), gEfiGlobalVariableGuid));
}

// ---- PruneLegacyOptions ---------------------------------------------------------------------------

TEST_F(LegacySyncTest, PruneDeletesOptionsThatNoLongerDescribeTheirEntry) {
  Describe();
  Install();
  PutUefiOption(0);
  PutOption(1, 1, u"ZQ: SSD", HddPath(), Index(1), 16);                       // matches entry 1
  PutOption(2, 1, u"Other Disk", HddPath("Other Disk"), Index(1), 16);        // description differs
  PutOption(3, 1, u"ZQ: SSD", Join(BbsNode(BBS_CDROM, 0, "ZQ: SSD"), M.Devices().DevicePath("hdd0")), Index(1), 16);
  PutOption(4, 1, u"ZQ: SSD", Join(BbsNode(BBS_HARDDISK, 0, "ZQ: SSD"), M.Devices().DevicePath("cd0")), Index(1), 16);
  PutOption(5, 1, u"Harddisk", HddPath("Harddisk"), Index(5), 16);            // entry may not boot
  PutOption(6, 1, u"ZQ: SSD", HddPath(), Index(40), 16);                      // beyond the table
  PutOption(7, 1, u"ZQ: SSD", HddPath(), Index(40), AdoptedTag(7));           // adopted: kept
  PutOption(8, 1, u"ZQ: SSD", HddPath(), Index(1), 16 | (0x5u << 11));        // only the tag differs: kept
  PutBootOrder({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});                               // 9 does not exist
  // The legacy list holds 4, 1, 6 and 9 in a user order.
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({4, 1, 6, 9}, {1, 0, 1, 1}, {2, 4, 1, 3}));

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Built = BuildAll(&Count);
  ASSERT_EQ(PruneLegacyOptions(Built, Count), EFI_SUCCESS);
  ReleaseLoadOptionArray(Built, Count);

  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 7, 8}));
  for (uint16_t Gone : {2, 3, 4, 5, 6}) EXPECT_FALSE(HasVar(Name(Gone), gEfiGlobalVariableGuid)) << Gone;
  for (uint16_t Kept : {0, 1, 7, 8}) EXPECT_TRUE(HasVar(Name(Kept), gEfiGlobalVariableGuid)) << Kept;
  // Options deleted for their table entry (6) or because they do not load (9) leave the legacy
  // list, Sequence renumbered; disk options dropped for a vanished disk (4) leave BootOrder only,
  // for the legacy-list reconciliation to settle.
  EXPECT_EQ(LegacyList(), List({4, 1}, {1, 0}, {2, 1}));
}

TEST_F(LegacySyncTest, PruneMovesAnUntaggedDiskOptionToItsNewIndex) {
  Describe();
  Install();
  PutOption(1, 1, u"ZQ: SSD", HddPath(), Index(2), 16);         // the disk was at index 2
  PutOption(2, 1, u"Gone Disk", HddPath("Gone Disk"), Index(4), 16);  // nothing matches it
  PutBootOrder({1, 2});
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Built = BuildAll(&Count);
  ASSERT_EQ(PruneLegacyOptions(Built, Count), EFI_SUCCESS);
  ReleaseLoadOptionArray(Built, Count);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(Load(1)->Data, Index(1));
  EXPECT_FALSE(HasVar(Name(2), gEfiGlobalVariableGuid));
}

// ---- UpdateAddInIndexes -------------------------------------------------------------------------

TEST_F(LegacySyncTest, AddInOptionFollowsItsCard) {
  Describe();
  Install();
  PutOption(1, 1, u": PXE", NetPath(), Index(23), 16);
  PutOption(2, 1, u": PXE", NetPath(), Index(5), 16);  // not an add-in index: left alone
  PutBootOrder({1, 2});
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Built = BuildAll(&Count);
  ASSERT_EQ(UpdateAddInIndexes(Built, Count), EFI_SUCCESS);
  ReleaseLoadOptionArray(Built, Count);
  EXPECT_EQ(Load(1)->Data, Index(21));
  EXPECT_EQ(Load(2)->Data, Index(5));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(LegacySyncTest, AdoptedOptionsWithoutTheirDeviceAreRestoredOrDeleted) {
  Describe();
  Install();
  const std::vector<uint8_t> Earlier = optbytes::Option(1, u"Earlier Content", optbytes::PciPath(0x1C, 0), {}, 0);
  PutOption(8, 1, u"Vanished", HddPath("Vanished"), Index(2), AdoptedTag(8));       // active
  WriteVar(u"Boot00000008", Earlier);
  PutOption(9, 0, u"Vanished Too", HddPath("Vanished Too"), Index(2), AdoptedTag(9));  // inactive
  PutOption(10, 0, u"Device Option", HddPath("Device Option"), Index(2), MakeDeviceTag(10, 2));
  PutOption(11, 1, u"ZQ: SSD", HddPath(), Index(1), AdoptedTag(11));                 // its device is there
  PutBootOrder({8, 9, 10, 11});
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({9, 11}, {1, 1}));

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Built = BuildAll(&Count);
  ASSERT_EQ(UpdateAddInIndexes(Built, Count), EFI_SUCCESS);
  ReleaseLoadOptionArray(Built, Count);

  EXPECT_EQ(ReadVar(Name(8), gEfiGlobalVariableGuid), Earlier);
  EXPECT_FALSE(HasVar(u"Boot00000008"));
  EXPECT_FALSE(HasVar(Name(9), gEfiGlobalVariableGuid));
  EXPECT_TRUE(HasVar(Name(10), gEfiGlobalVariableGuid));
  EXPECT_EQ(Load(11)->Description, u"ZQ: SSD");
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{8, 10, 11}));
  EXPECT_EQ(LegacyList(), List({11}, {1}, {1}));
}

// No backup, or one that is not a valid load option: the adopted option stays as stored (an invalid
// backup is never copied over a readable option) and so does the backup.
TEST_F(LegacySyncTest, ActiveAdoptedOptionWithoutAUsableBackupStays) {
  struct Case {
    const char *Name;
    std::optional<std::vector<uint8_t>> Backup;
  };
  const Case Cases[] = {
      {"no backup", std::nullopt},
      {"backup too short", std::vector<uint8_t>{1, 0, 0, 0, 4}},
      {"backup without a terminated path", optbytes::Option(1, u"Bad", {0x01, 0x01, 0x06, 0x00, 0x00, 0x1C}, {}, 0)},
  };
  Describe();
  Install();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PutOption(8, 1, u"Vanished", HddPath("Vanished"), Index(2), AdoptedTag(8));
    if (C.Backup) WriteVar(u"Boot00000008", *C.Backup);
    PutBootOrder({8});
    UINTN Count = 0;
    BOOT_LOAD_OPTION *Built = BuildAll(&Count);
    EXPECT_EQ(UpdateAddInIndexes(Built, Count), EFI_SUCCESS);
    ReleaseLoadOptionArray(Built, Count);
    EXPECT_EQ(Load(8)->Description, u"Vanished");
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{8}));
    EXPECT_EQ(HasVar(u"Boot00000008"), C.Backup.has_value());
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
  }
}

// ---- DeleteLegacyOption, CompareLegacyOptions ------------------------------------------------------

TEST_F(LegacySyncTest, DeleteTakesTheOptionOutOfEverything) {
  PutOption(7, 1, u"Legacy", optbytes::PciPath(0x19, 0), Index(21), 16);
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({3, 7, 9}, {1, 0, 1}, {3, 1, 2}));
  UINT16 Order[] = {3, 7, 9, 7};
  UINTN Size = sizeof(Order);
  DeleteLegacyOption(7, Order, &Size);
  EXPECT_EQ(Size, 3 * sizeof(UINT16));
  EXPECT_EQ(std::vector<UINT16>(Order, Order + 3), (std::vector<UINT16>{3, 9, 7}));
  EXPECT_FALSE(HasVar(Name(7), gEfiGlobalVariableGuid));
  // Entry 7 (position 2) leaves; 9 moves up with its Enabled byte; Sequence {3,1,2} -> {2,1}.
  EXPECT_EQ(LegacyList(), List({3, 9}, {1, 1}, {2, 1}));

  // A number the list does not hold leaves the list as it was.
  DeleteLegacyOption(42, Order, &Size);
  EXPECT_EQ(Size, 3 * sizeof(UINT16));
  EXPECT_EQ(LegacyList(), List({3, 9}, {1, 1}, {2, 1}));
}

TEST_F(LegacySyncTest, CompareModesSplitOnTheOptionalData) {
  const std::vector<uint8_t> Path = Join(BbsNode(BBS_HARDDISK, 0, "A"), optbytes::PciPath(0x1F, 2));
  auto Make = [&](const char16_t *Description, const std::vector<uint8_t> &P, std::vector<uint8_t> Data) {
    BOOT_LOAD_OPTION O;
    InitializeLoadOption(&O, LOAD_OPTION_NUMBER_NONE, 0, 1, Description,
                         reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P.data()), Data.empty() ? nullptr : Data.data(),
                         static_cast<UINT32>(Data.size()), nullptr);
    return O;
  };
  BOOT_LOAD_OPTION A = Make(u"A", Path, {1, 0});
  BOOT_LOAD_OPTION SameIndex = Make(u"A", Path, {1, 0});
  BOOT_LOAD_OPTION Moved = Make(u"A", Path, {2, 0});
  BOOT_LOAD_OPTION Renamed = Make(u"B", Path, {2, 0});
  BOOT_LOAD_OPTION Longer = Make(u"A", Path, {1, 0, 0});
  BOOT_LOAD_OPTION OtherPath = Make(u"A", Join(BbsNode(BBS_HARDDISK, 0, "A"), optbytes::PciPath(0x1F, 3)), {2, 0});
  EXPECT_TRUE(CompareLegacyOptions(&A, &SameIndex, LEGACY_COMPARE_EXACT));
  EXPECT_FALSE(CompareLegacyOptions(&A, &SameIndex, LEGACY_COMPARE_INDEX_MOVED));
  EXPECT_TRUE(CompareLegacyOptions(&A, &Moved, LEGACY_COMPARE_INDEX_MOVED));
  EXPECT_FALSE(CompareLegacyOptions(&A, &Moved, LEGACY_COMPARE_EXACT));
  EXPECT_TRUE(CompareLegacyOptions(&A, &A, LEGACY_COMPARE_EXACT));  // a shared buffer counts as equal
  for (BOOT_LOAD_OPTION *Other : {&Renamed, &Longer, &OtherPath}) {
    EXPECT_FALSE(CompareLegacyOptions(&A, Other, LEGACY_COMPARE_EXACT));
    EXPECT_FALSE(CompareLegacyOptions(&A, Other, LEGACY_COMPARE_INDEX_MOVED));
  }
  for (BOOT_LOAD_OPTION *O : {&A, &SameIndex, &Moved, &Renamed, &Longer, &OtherPath}) ReleaseLoadOption(O);
}

// ---- The vendor-list cache ------------------------------------------------------------------------

TEST_F(LegacySyncTest, CachedVendorListsFollowEveryListWrite) {
  PutOption(4, 1, u"Legacy Disk", Join(BbsNode(BBS_HARDDISK, 0, "A"), optbytes::PciPath(0x1F, 2)), Index(3), 16);
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({4}, {1}));
  WriteVar(u"ZQ_UefiBootOrder", ListBytes({1, 2}, {1, 1}));
  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 0});
  ASSERT_TRUE(LoadVendorLists(FALSE));
  EXPECT_TRUE(IsLegacyIndexEnabled(3));

  BOOT_ORDER_LIST Uefi = {};
  Uefi.Count = 1;
  Uefi.Entry[0] = 7;
  Uefi.Enabled[0] = 1;
  ASSERT_EQ(WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi), EFI_SUCCESS);
  ASSERT_NE(CachedUefiBootOrder(), nullptr);
  EXPECT_EQ(CachedUefiBootOrder()->EntryCount(), 1u);
  EXPECT_EQ(CachedUefiBootOrder()->EntryAt(0), 7);

  BOOT_ORDER_LIST Legacy = {};
  Legacy.Count = 1;
  Legacy.Entry[0] = 4;
  Legacy.Enabled[0] = 0;  // the user turned the disk off
  ASSERT_EQ(WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy), EFI_SUCCESS);
  EXPECT_EQ(CachedLegacyBootOrder()->Enabled[0], 0);
  EXPECT_FALSE(IsLegacyIndexEnabled(3));
}

TEST_F(LegacySyncTest, VendorListsAreCachedOnlyWhenAllThreeRead) {
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({4}, {1}));
  WriteVar(u"ZQ_UefiBootOrder", ListBytes({1, 2}, {1, 1}));
  EXPECT_FALSE(LoadVendorLists(FALSE));  // no ZQ_BootOptions
  EXPECT_EQ(CachedLegacyBootOrder(), nullptr);
  EXPECT_EQ(CachedBootOptions(), nullptr);

  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 0});
  ASSERT_TRUE(LoadVendorLists(FALSE));  // tries again
  ASSERT_NE(CachedUefiBootOrder(), nullptr);
  EXPECT_EQ(CachedUefiBootOrder()->EntryCount(), 2u);
  EXPECT_EQ(CachedLegacyBootOrder()->EntryAt(0), 4);
  EXPECT_TRUE(CachedBootOptions()->RemovableBootEnabled());

  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(LoadVendorLists(FALSE));
  EXPECT_TRUE(CachedBootOptions()->RemovableBootEnabled());  // the cached copy
  EXPECT_TRUE(LoadVendorLists(TRUE));
  EXPECT_FALSE(CachedBootOptions()->RemovableBootEnabled());

  WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(50, 0));  // wrong size
  EXPECT_FALSE(LoadVendorLists(TRUE));
  EXPECT_EQ(CachedLegacyBootOrder(), nullptr);
}

TEST_F(LegacySyncTest, LegacyIndexEnabledFollowsTheListReadOnce) {
  PutOption(1, 1, u"A", Join(BbsNode(BBS_HARDDISK, 0, "A"), optbytes::PciPath(0x1F, 2)), Index(1), 16);
  PutOption(2, 1, u"B", Join(BbsNode(BBS_CDROM, 0, "B"), optbytes::PciPath(0x1F, 2)), Index(3), 8);
  PutOption(3, 1, u"C", Join(BbsNode(BBS_CDROM, 0, "C"), optbytes::PciPath(0x1F, 2)), Index(3), 8);
  PutOption(4, 1, u"UEFI", optbytes::PciPath(0x1F, 2), Index(9), 0);  // not a BBS option
  WriteVar(u"ZQ_LegacyBootOrder", ListBytes({4, 1, 2, 3}, {0, 0, 1, 0}));
  EXPECT_FALSE(IsLegacyIndexEnabled(1));
  EXPECT_TRUE(IsLegacyIndexEnabled(3));  // the first entry with index 3 decides
  EXPECT_TRUE(IsLegacyIndexEnabled(9));  // only a BBS option counts
  EXPECT_TRUE(IsLegacyIndexEnabled(7));  // no entry
  DeleteVar(u"ZQ_LegacyBootOrder");
  EXPECT_FALSE(IsLegacyIndexEnabled(1));  // read once per image
  ResetLegacyModuleState();
  EXPECT_TRUE(IsLegacyIndexEnabled(1));   // no list
}
