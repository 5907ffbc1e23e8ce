// The UEFI pass: ZQ_UefiBootOrder against the UEFI options and the inventory, and BootOrder
// rewritten from the result.
#include "bootmanager/fast_boot_state.h"
#include "bootorder/reconcile.h"
#include "emulator/devices.h"
#include "tests/bootorder/reconcile_fixture.h"

namespace {

using rec::Bytes;
using rec::ListView;
using standin::HardDrive;
using standin::Path;
using standin::Pci;
using standin::Sata;

class ReconcileUefiTest : public rec::ReconcileTest {};

TEST_F(ReconcileUefiTest, WithoutListBuildsDefaultFromPresentDevicesThenOtherOptions) {
  // Two disks in the inventory (sort keys reversed against BootOrder) and a network option that
  // no device stands for.
  AddDisk(1);
  AddDisk(2);
  PutActive(1, u"Disk 1", dopt::DiskPath(1));
  PutActive(2, u"Disk 2", dopt::DiskPath(2));
  PutActive(4, u"PXE", rec::Pxe4Path(1));
  PutBootOrder({4, 1, 2});
  BOOT_DEVICE &D1 = Inventory->Add(DEVICE_KIND_UEFI, dopt::DiskPath(1), u"HDD:SATA", 1, 0x11, 2);
  BOOT_DEVICE &D2 = Inventory->Add(DEVICE_KIND_UEFI, dopt::DiskPath(2), u"HDD:SATA", 2, 0x12, 2);
  D1.SortKey = 20;
  D2.SortKey = 10;
  D1.Managed = D2.Managed = FALSE;
  InstallInventory();
  WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(50, 0));  // wrong size: no list

  auto Done = Watch(gUefiOrderDoneEventGuid);
  ReconcileUefiList();

  const ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{2, 1, 4}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(L.Sequence, Identity(3));
  EXPECT_EQ(L.UserOrdered, 0);
  EXPECT_EQ(L.ModeEnabled, 0) << "nothing readable: ModeEnabled starts at 0";
  // Network entries go last; BootOrder follows the new list.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 1, 4}));
  EXPECT_TRUE(Signalled(Done));
  Close(Done);
}

TEST_F(ReconcileUefiTest, UserSequenceIsAppliedOnceAndFreezesTheOrder) {
  // No platform services: every option counts as bootable, the list is still maintained.
  PutActive(1, u"A (PXE)", rec::Pxe4Path(1));
  PutActive(2, u"B", dopt::DiskPath(2));
  PutActive(3, u"C", dopt::DiskPath(3));
  PutBootOrder({1, 2, 3});
  PutList(u"ZQ_UefiBootOrder", {3, {3, 1, 2}, {1, 2, 3}, {1, 0, 1}, 1, 0});

  ReconcileUefiList();
  ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{3, 1, 2})) << "BootOrder {1,2,3} is not followed in this pass";
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(L.Sequence, Identity(3));
  EXPECT_EQ(L.UserOrdered, 1);
  EXPECT_EQ(L.ModeEnabled, 1);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 1, 2}));

  // Next boot: the PXE entry A stays where the user put it (no move of network entries).
  NextBoot();
  ReconcileUefiList();
  L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{3, 1, 2}));
  EXPECT_EQ(L.UserOrdered, 1);
}

TEST_F(ReconcileUefiTest, BootOrderChangedByTheOperatingSystemIsFollowed) {
  PutActive(1, u"A", dopt::DiskPath(1));
  PutActive(2, u"B", dopt::DiskPath(2));
  PutActive(5, u"X", dopt::DiskPath(5));
  PutBootOrder({2, 5, 1});  // the OS put B first; X is not in the list yet
  PutList(u"ZQ_UefiBootOrder", {2, {}, {1, 2}, {1, 0}, 1, 0});

  ReconcileUefiList();
  const ListView L = GetList(u"ZQ_UefiBootOrder");
  // X is appended, then the list follows BootOrder position by position.
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{2, 5, 1}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(L.Sequence, Identity(3));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 5, 1}));
}

// BootOrder may hold options the list does not (a platform's own option for a device the list
// names by another option): the list still takes BootOrder's order for the entries it holds, and
// the next pass finds nothing to change.
TEST_F(ReconcileUefiTest, BootOrderWithOptionsOutsideTheListIsFollowedAndThenStable) {
  PutActive(1, u"A", dopt::DiskPath(1));
  PutActive(2, u"B", dopt::DiskPath(2));
  PutActive(3, u"C", dopt::DiskPath(3));
  PutActive(9, u"A of the platform", dopt::DiskPath(1));
  PutBootOrder({1, 9, 3, 2});
  PutList(u"ZQ_UefiBootOrder", {3, {}, {1, 2, 3}, {1, 1, 1}, 1, 0});

  ReconcileUefiList();
  ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{1, 3, 2}));
  EXPECT_EQ(L.Sequence, Identity(3));
  const std::vector<uint16_t> Order = BootOrder();
  ASSERT_EQ(Order.size(), 4u);
  EXPECT_EQ(std::vector<uint16_t>(Order.begin(), Order.begin() + 3), (std::vector<uint16_t>{1, 3, 2}));

  NextBoot();
  const std::vector<uint8_t> Stored = ReadVar(u"ZQ_UefiBootOrder");
  ReconcileUefiList();
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), Stored);
  EXPECT_EQ(BootOrder(), Order);
}

TEST_F(ReconcileUefiTest, NewUsbStickMovesBeforeDisabledPxeAndKeepsItsEnable) {
  PutActive(1, u"Disk", dopt::DiskPath(1));
  PutActive(2, u"PXE", rec::Pxe4Path(1));
  PutActive(3, u"USB stick", rec::UsbPath(2));
  PutBootOrder({1, 2, 3});
  PutList(u"ZQ_UefiBootOrder", {2, {}, {1, 2}, {1, 0}, 1, 0});

  ReconcileUefiList();
  const ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{1, 3, 2}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(L.Sequence, Identity(3)) << "moves keep Sequence as it is";
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 3, 2}));
}

TEST_F(ReconcileUefiTest, OptionsGoneFromBootOrderLeaveTheList) {
  PutActive(1, u"A", dopt::DiskPath(1));
  PutActive(3, u"C", dopt::DiskPath(3));
  PutBootOrder({1, 3});
  PutList(u"ZQ_UefiBootOrder", {3, {}, {1, 2, 3}, {1, 0, 1}, 1, 0});  // Boot0002 no longer exists

  ReconcileUefiList();
  const ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(L.Sequence, Identity(2));
  std::vector<uint8_t> Raw = ReadVar(u"ZQ_UefiBootOrder");
  EXPECT_EQ(Raw[2 + 2], 0) << "the vacated Sequence byte is cleared";
}

TEST_F(ReconcileUefiTest, FullListDropsFurtherOptionsAndAnOversizedCountIsRepaired) {
  std::vector<uint16_t> Numbers;
  for (uint16_t n = 1; n <= 26; ++n) {
    PutActive(n, u"Disk", dopt::DiskPath(n));
    Numbers.push_back(n);
  }
  PutBootOrder(Numbers);
  listbytes::List Stored{25, {}, std::vector<uint16_t>(Numbers.begin(), Numbers.begin() + 25), {}, 1, 1};
  Stored.Count = 40;  // more than the record holds
  PutList(u"ZQ_UefiBootOrder", Stored);

  ReconcileUefiList();
  const ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Count, 25);
  EXPECT_EQ(L.Entries, std::vector<uint16_t>(Numbers.begin(), Numbers.begin() + 25));
  std::vector<uint16_t> Order = BootOrder();
  ASSERT_EQ(Order.size(), 26u);
  EXPECT_EQ(Order.back(), 26) << "the option left out of the list ranks behind the listed ones";
}

// Two live options of one path (the user's and the enumerated one of the same disk): the listed
// one keeps its entry. Were the entry handed to whichever comes later in BootOrder, the rebuilt
// BootOrder would reverse the two and the next boot would hand it back, and so on every boot.
TEST_F(ReconcileUefiTest, TwoOptionsOfOnePathDoNotTakeTheEntryFromEachOther) {
  PutActive(1, u"Disk 1", dopt::DiskPath(1));
  PutActive(2, u"ZQ Disk", dopt::DiskPath(1));
  PutBootOrder({1, 2});
  PutList(u"ZQ_UefiBootOrder", {1, {}, {1}, {1}, 0, 0});
  for (int Boot = 1; Boot <= 3; ++Boot) {
    SCOPED_TRACE(Boot);
    const uint64_t Writes = M.BootCounters().SetVariableCalls;
    ReconcileUefiList();
    EXPECT_EQ(GetList(u"ZQ_UefiBootOrder").Entries, (std::vector<uint16_t>{1}));
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2}));
    // The first pass stores the setup text and the disk-0 map; after that nothing changes.
    if (Boot > 1) EXPECT_EQ(M.BootCounters().SetVariableCalls, Writes);
    NextBoot();
  }
}

TEST_F(ReconcileUefiTest, MergeOfIdenticalShortFormOptionsKeepsTheLaterNumber) {
  const Bytes Partition = Path(Pci(0x17, 0), Sata(1), HardDrive(1, 0xAB));
  standin::StandInDisk Disk(Partition, false);
  Disk.Install(M);
  const Bytes Short = Path(HardDrive(1, 0xAB), standin::FileNode(u"\\EFI\\os\\boot.efi"));
  const uint32_t LaterTag = (0x55u << 11) | (2u << 3) | 1u;
  PutActive(3, u"OS", Short, dopt::kMarker, 0x10u);
  PutActive(7, u"OS", Short, dopt::kMarker, LaterTag);
  PutActive(1, u"Other", dopt::DiskPath(4));
  PutBootOrder({1, 3, 7});
  WriteVar(dopt::DeviceOptionsTest::BackupName(7), optbytes::Option(1, u"old", dopt::DiskPath(9)));
  PutList(u"ZQ_UefiBootOrder", {3, {}, {1, 3, 7}, {}, 1, 0});

  EXPECT_TRUE(MergeDuplicateOptions());
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 7}));
  EXPECT_EQ(Option(7), optbytes::Option(1, u"OS", Short, dopt::kMarker, LaterTag));
  EXPECT_FALSE(Option(3).has_value()) << "the earlier option, now unlisted, is not left behind";
  EXPECT_FALSE(HasVar(dopt::DeviceOptionsTest::BackupName(7)));
  EXPECT_EQ(UefiListEntries(), (std::vector<uint16_t>{1, 7})) << "the vendor list keeps the later number";

  EXPECT_FALSE(MergeDuplicateOptions()) << "nothing left to merge";
}

// Of several duplicates the walk over the pairs in BootOrder merges the first pair, and only it;
// an option between them that duplicates none changes nothing. Without pool for the pair index the
// walk over all pairs gives the same merge.
TEST_F(ReconcileUefiTest, MergeTakesTheFirstDuplicatePairInBootOrder) {
  standin::StandInDisk Disk(Path(Pci(0x17, 0), Sata(1), HardDrive(1, 0xAB)), false);
  Disk.Install(M);
  const Bytes Short = Path(HardDrive(1, 0xAB), standin::FileNode(u"\\EFI\\os\\boot.efi"));
  auto Tag = [](uint16_t N) { return (static_cast<uint32_t>(N) << 11) | (2u << 3) | 1u; };
  auto SetUpStore = [&](const std::vector<uint16_t> &Order) {
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    for (uint16_t N : {3, 5, 7}) PutActive(N, u"OS", Short, dopt::kMarker, Tag(N));
    PutActive(1, u"Other", Short, dopt::kMarker, Tag(1));
    PutBootOrder(Order);
  };
  struct Case {
    const char *Name;
    std::vector<uint16_t> Order;
    std::vector<uint16_t> After;
    uint16_t Kept;  // the later option of the pair: it holds the content under its own tag
    uint16_t Gone;
    uint16_t Untouched;
    bool NoIndex;
  } Cases[] = {
      {"first two", {3, 5, 7}, {5, 7}, 5, 3, 7, false},
      {"other option between", {7, 1, 5, 3}, {5, 1, 3}, 5, 7, 3, false},
      {"first and last", {1, 3, 7, 5}, {1, 7, 5}, 7, 3, 5, false},
      {"first and last, pairs walked without the index", {1, 3, 7, 5}, {1, 7, 5}, 7, 3, 5, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUpStore(C.Order);
    if (C.NoIndex) {
      // The index is the allocation right after the collection of the options.
      const uint64_t Before = M.BootCounters().Allocations;
      UINTN Count = 0;
      BOOT_LOAD_OPTION *All = CollectBootOptions(&Count);
      ASSERT_EQ(Count, 4u);
      ReleaseLoadOptionArray(All, Count);
      M.InjectAllocationFailure(M.BootCounters().Allocations + (M.BootCounters().Allocations - Before) + 1, false);
    }
    EXPECT_TRUE(MergeDuplicateOptions());
    EXPECT_EQ(BootOrder(), C.After);
    EXPECT_EQ(Option(C.Kept), optbytes::Option(1, u"OS", Short, dopt::kMarker, Tag(C.Kept)));
    EXPECT_FALSE(Option(C.Gone).has_value());
    EXPECT_EQ(Option(C.Untouched), optbytes::Option(1, u"OS", Short, dopt::kMarker, Tag(C.Untouched)));
  }
}

// The merge writes the kept content under its new number before it deletes the old one: a power
// cut at any write leaves the option's content stored.
TEST_F(ReconcileUefiTest, MergeKeepsTheContentStoredAtEveryPowerCut) {
  const Bytes Partition = Path(Pci(0x17, 0), Sata(1), HardDrive(1, 0xAB));
  standin::StandInDisk Disk(Partition, false);
  const Bytes Short = Path(HardDrive(1, 0xAB), standin::FileNode(u"\\EFI\\os\\boot.efi"));
  const uint32_t LaterTag = (0x55u << 11) | (2u << 3) | 1u;
  auto SetUpStore = [&] {
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    PutActive(3, u"OS", Short, dopt::kMarker, 0x10u);
    PutActive(7, u"OS", Short, dopt::kMarker, LaterTag);
    PutBootOrder({3, 7});
  };
  auto ContentStored = [&] {
    for (uint16_t N : {3, 7}) {
      std::optional<Bytes> O = Option(N);
      if (O && O->size() > 10 && std::equal(Short.begin(), Short.end() - 4, O->begin() + 6 + 6)) return true;
    }
    return false;
  };
  Disk.Install(M);
  SetUpStore();
  ASSERT_TRUE(ContentStored());
  const uint64_t Before = M.BootCounters().StoreChangingWrites;
  ASSERT_TRUE(MergeDuplicateOptions());
  const uint64_t Writes = M.BootCounters().StoreChangingWrites - Before;
  ASSERT_GE(Writes, 4u);
  for (uint64_t K = 1; K <= Writes; ++K) {
    SCOPED_TRACE(K);
    NextBoot();
    Disk.Install(M);  // a new boot has no handles yet
    SetUpStore();
    M.InjectPowerLossAfterWrites(M.BootCounters().StoreChangingWrites + K);
    try {
      MergeDuplicateOptions();
    } catch (...) {
    }
    EXPECT_TRUE(M.PowerLost());
    EXPECT_TRUE(ContentStored());
  }
}

TEST_F(ReconcileUefiTest, ShortFormOptionsDifferingInAnyPartAreNotMerged) {
  standin::StandInDisk Disk(Path(Pci(0x17, 0), Sata(1), HardDrive(1, 0xAB)), false);
  Disk.Install(M);
  const Bytes Short = Path(HardDrive(1, 0xAB), standin::FileNode(u"\\a.efi"));
  const Bytes Gone = Path(HardDrive(1, 0xCD), standin::FileNode(u"\\a.efi"));
  struct Case {
    const char *What;
    Bytes Second;
    std::u16string Description;
    Bytes Data;
    uint32_t Attributes;
  } Cases[] = {
      {"description", Short, u"Other", {}, 1},
      {"optional data", Short, u"OS", {1}, 1},
      {"attributes", Short, u"OS", {}, 0},
      {"disk not connected", Gone, u"OS", {}, 1},
  };
  for (const Case &C : Cases) {
    const Bytes First = C.Second == Gone ? Gone : Short;
    PutActive(3, u"OS", First, {}, 0u);
    PutActive(7, C.Description, C.Second, C.Data, 0u, C.Attributes);
    PutBootOrder({3, 7});
    EXPECT_FALSE(MergeDuplicateOptions()) << C.What;
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 7})) << C.What;
  }
}

TEST_F(ReconcileUefiTest, MoveNetworkLastKeepsEachGroupInOrder) {
  PutActive(1, u"PXE4", rec::Pxe4Path(1));
  PutActive(2, u"Disk", dopt::DiskPath(2));
  PutActive(3, u"PXE6", rec::Pxe6Path(2));
  PutActive(4, u"USB", rec::UsbPath(1));
  struct Case {
    uint8_t UserOrdered;
    std::vector<uint16_t> Entries;
    std::vector<uint8_t> Enabled;
    bool Moved;
    std::vector<uint16_t> WantEntries;
    std::vector<uint8_t> WantEnabled;
  } Cases[] = {
      {0, {1, 2, 3, 4}, {0, 1, 1, 0}, true, {2, 4, 1, 3}, {1, 0, 0, 1}},
      {0, {2, 4, 1, 3}, {1, 1, 1, 1}, false, {2, 4, 1, 3}, {1, 1, 1, 1}},
      {0, {1, 9, 2}, {1, 1, 1}, true, {9, 2, 1}, {1, 1, 1}},  // an unreadable entry is no network entry
      {1, {1, 2, 3, 4}, {1, 1, 1, 1}, false, {1, 2, 3, 4}, {1, 1, 1, 1}},
      {0, {1}, {1}, false, {1}, {1}},
  };
  for (const Case &C : Cases) {
    BOOT_ORDER_LIST L = {};
    L.Count = static_cast<UINT16>(C.Entries.size());
    L.UserOrdered = C.UserOrdered;
    for (size_t i = 0; i < C.Entries.size(); ++i) {
      L.SetEntryAt(i, C.Entries[i]);
      L.Enabled[i] = C.Enabled[i];
      L.Sequence[i] = static_cast<UINT8>(i + 1);
    }
    EXPECT_EQ(MoveNetworkLast(DEVICE_KIND_UEFI, &L) != FALSE, C.Moved);
    std::vector<uint16_t> Entries;
    std::vector<uint8_t> Enabled;
    for (size_t i = 0; i < L.EntryCount(); ++i) {
      Entries.push_back(L.EntryAt(i));
      Enabled.push_back(L.Enabled[i]);
    }
    EXPECT_EQ(Entries, C.WantEntries);
    EXPECT_EQ(Enabled, C.WantEnabled);
  }
}

TEST_F(ReconcileUefiTest, InventoryDisabledDeviceBlocksItsOptionAndKeepsItOutOfTheDefaultList) {
  AddDisk(1);
  AddDisk(2);
  // Enumerated fixed-disk options (tag class 2, not adopted) judged by unmanaged class-2 devices.
  PutActive(1, u"Disk 1", dopt::DiskPath(1), {}, 2u << 3);
  PutActive(2, u"Disk 2", dopt::DiskPath(2), {}, 2u << 3);
  PutBootOrder({1, 2});
  BOOT_DEVICE &D1 = Inventory->Add(DEVICE_KIND_UEFI, dopt::DiskPath(1), u"HDD:SATA", 1, 0x11, 2);
  BOOT_DEVICE &D2 = Inventory->Add(DEVICE_KIND_UEFI, dopt::DiskPath(2), u"HDD:SATA", 2, 0x12, 2);
  D1.Managed = D2.Managed = FALSE;
  D2.DeviceEnabled = FALSE;
  InstallInventory();

  ReconcileUefiList();
  EXPECT_EQ(GetList(u"ZQ_UefiBootOrder").Entries, (std::vector<uint16_t>{1}));
  BOOT_LOAD_OPTION O = {};
  ASSERT_EQ(LoadOptionByNumber(2, &O), EFI_SUCCESS);
  EXPECT_NE(O.Tag & TAG_BOOT_BLOCKED, 0u);
  ReleaseLoadOption(&O);
}

TEST_F(ReconcileUefiTest, RefreshRunsOnlyInTheFirstPassOfTheBoot) {
  // With the full-boot marker the first pass enumerates the file system and adds its option; a
  // later pass of the same boot does not enumerate again.
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  emu::DiskDesc Stick;
  Stick.Id = "stick";
  Stick.Bus = emu::DiskBus::Usb;
  Stick.Removable = true;
  Stick.Usb.Port = 1;
  Stick.Usb.Product = u"Stick";
  M.Devices().AddDisk(Stick);
  M.Devices().Install();
  ReconcileUefiList();
  std::vector<uint16_t> First = BootOrder();
  ASSERT_EQ(First.size(), 1u);
  EXPECT_EQ(GetList(u"ZQ_UefiBootOrder").Entries, First);

  DeleteVar(OptionName(First[0]), gEfiGlobalVariableGuid);
  ReconcileLegacyList();
  ReconcileUefiList();
  EXPECT_FALSE(Option(First[0]).has_value()) << "a second pass does not enumerate again";
  EXPECT_TRUE(GetList(u"ZQ_UefiBootOrder").Entries.empty());
}

}  // namespace
