// The legacy pass: ZQ_LegacyBootOrder against the BBS options, the legacy inventory and the CSM's
// BBS table.
#include <type_traits>

#include "bootorder/reconcile.h"
#include "emulator/csm.h"
#include "tests/bootorder/reconcile_fixture.h"

namespace {

using rec::Bytes;
using standin::Path;
using standin::Pci;
using standin::Sata;

// Fields not passed here stay zero, including the PCI bus, device and function, so a test that
// needs a location sets it on the returned entry. The default class 1 with subclass 6 is the PCI
// code of a SATA controller; subclass 8 makes it an NVMe one.
BBS_TABLE Entry(uint16_t Type, uint32_t Ibv1, uint8_t Class = 1, uint8_t SubClass = 6) {
  BBS_TABLE E = {};
  E.DeviceType = Type;
  E.IBV1 = Ibv1;
  E.Class = Class;
  E.SubClass = SubClass;
  return E;
}

// PCI I/O whose GetLocation answers a fixed bus/device/function; the other slots are never called.
struct StandInPciIo {
  EFI_PCI_IO_PROTOCOL Protocol{};
  UINTN Bus = 0, Device = 0, Function = 0;
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function) {
    // GetLocation is static and its parameters hide the members of the same names, so the stored
    // location is reached through Self.
    auto *Self = reinterpret_cast<StandInPciIo *>(This);
    *Segment = 0;
    *Bus = Self->Bus;
    *Device = Self->Device;
    *Function = Self->Function;
    return EFI_SUCCESS;
  }
};
// The cast in GetLocation relies on a standard-layout type, whose first member shares the object's
// address. Adding a virtual function, for example, would break that and stops the build here.
static_assert(std::is_standard_layout_v<StandInPciIo>);

class ReconcileLegacyTest : public rec::ReconcileTest {
 protected:
  // The description is filled in before Install, and an empty Entries still gives a CSM that is
  // present, only with no BBS entries described.
  void InstallCsm(const std::vector<emu::BbsEntryDesc> &Entries) {
    M.Csm().Description().Present = true;
    M.Csm().Description().Bbs = Entries;
    M.Csm().Install();
  }
};

// MatchesBbsEntry narrows the caller's class by entry type: a hard disk gives 2, a CD-ROM 1, while
// USB and unused entries leave the 3 it started with. In each matching case the device's class
// equals that result. An equal class is not enough, though: SATA port 3 has class 2 and still
// fails against entry 3.
TEST_F(ReconcileLegacyTest, BbsEntryMatchesByTypePortAndIndexRange) {
  const Bytes Port2 = Path(Pci(0x17, 0), Sata(2));
  const Bytes Port3 = Path(Pci(0x17, 0), Sata(3));
  const Bytes Nvme = Path(Pci(0x1D, 0), standin::Node(3, 0x17, Bytes(12, 0)));
  const Bytes Atapi = Path(Pci(0x1F, 1), standin::Node(3, 1, {0, 0, 0, 0}));
  BBS_TABLE Table[24] = {};
  Table[3] = Entry(BBS_HARDDISK, 0x12);
  Table[4] = Entry(BBS_HARDDISK, 0, 1, 8);
  Table[5] = Entry(BBS_CDROM, 0);
  // Apart from its type of 0 this entry equals entry 3, which port 2 matches, so the type alone
  // causes the rejection.
  Table[6] = Entry(0, 0x12);
  Table[20] = Entry(BBS_USB, 0);
  Table[8] = Entry(BBS_HARDDISK, 0);
  Table[7] = Entry(BBS_HARDDISK, 0x12);
  Table[17] = Entry(BBS_USB, 0);
  Table[18] = Entry(BBS_USB, 0);
  const BBS_TABLE_VIEW View = {Table, 24};
  // The same table cut to three entries, so index 3 is the first one past the end. The hard disk
  // stored there must not be read: the class stays 3, where the full view narrows it to 2.
  const BBS_TABLE_VIEW Short = {Table, 3};
  struct Case {
    const char *What;
    const BBS_TABLE_VIEW *View;
    uint16_t Index;
    const Bytes *DevicePath;
    uint8_t DeviceClass;
    bool Matches;
    uint8_t ClassAfter;
  } Cases[] = {
      {"SATA port 2, fixed disk", &View, 3, &Port2, 2, true, 2},
      {"SATA port 2, removable device", &View, 3, &Port2, 1, false, 2},
      {"SATA port 3", &View, 3, &Port3, 2, false, 2},
      {"NVMe entry, NVMe device", &View, 4, &Nvme, 2, true, 2},
      {"NVMe entry, SATA device", &View, 4, &Port2, 2, false, 2},
      {"CD-ROM entry, ATAPI device", &View, 5, &Atapi, 1, true, 1},
      {"unused entry", &View, 6, &Port2, 2, false, 3},
      {"index 20, other type keeps the class", &View, 20, &Port2, 3, true, 3},
      {"index 20, device class too narrow", &View, 20, &Port2, 2, false, 3},
      {"index 7 is the last located disk entry", &View, 7, &Port2, 2, true, 2},
      {"index 8 lies outside both ranges", &View, 8, &Port2, 2, false, 2},
      {"index 17 lies outside both ranges", &View, 17, &Port2, 3, false, 3},
      {"index 18 opens the PCI-located range", &View, 18, &Port2, 3, true, 3},
      {"index at the table's count", &Short, 3, &Port2, 2, false, 3},
  };
  for (const Case &C : Cases) {
    // A fresh inventory for each case keeps the devices of earlier cases out of the match.
    standin::StandInInventory Inv;
    BOOT_DEVICE &D = Inv.Add(DEVICE_KIND_LEGACY, *C.DevicePath, u"HDD:SATA", 1, 1, C.DeviceClass);
    // The call changes Class in place, even on some mismatches, such as index 8, which ends at 2.
    // It therefore starts again at the widest value for each case.
    UINT8 Class = 3;
    EXPECT_EQ(MatchesBbsEntry(C.View, C.Index, &D, &Class) != FALSE, C.Matches) << C.What;
    EXPECT_EQ(Class, C.ClassAfter) << C.What;
  }
}

// The BBS entry gives only a PCI location. The test expects the option to count as present when
// the controller at that location has a device path that fits the option's, so two controllers are
// installed and the entry names each in turn.
TEST_F(ReconcileLegacyTest, UsbIndexIsAcceptedOnlyWhenThePciFunctionMatchesTheOption) {
  const Bytes UsbDevice = rec::UsbPath(1);  // Pci(0x14,0)/Usb(1,0)
  Bytes XhciPath = Path(Pci(0x14, 0));
  StandInPciIo Xhci;
  Xhci.Protocol.GetLocation = &StandInPciIo::GetLocation;
  // Bus and Function stay 0 here and in the BBS entry, so the device number alone tells the two
  // controllers apart.
  Xhci.Device = 0x14;
  EFI_HANDLE H = M.InstallProtocol(gEfiDevicePathProtocolGuid, XhciPath.data());
  // Both protocols go on one handle; that link leads from a PCI location to the controller's
  // device path.
  M.InstallProtocol(gEfiPciIoProtocolGuid, &Xhci.Protocol, H);
  Bytes NvmePath = Path(Pci(0x1D, 0));
  StandInPciIo Other;
  Other.Protocol.GetLocation = &StandInPciIo::GetLocation;
  Other.Device = 0x1D;
  EFI_HANDLE H2 = M.InstallProtocol(gEfiDevicePathProtocolGuid, NvmePath.data());
  M.InstallProtocol(gEfiPciIoProtocolGuid, &Other.Protocol, H2);

  // The option data carries index 20, so the table below needs 21 entries for the index to be in
  // range.
  PutActive(5, u"USB", rec::LegacyPath(BBS_HARDDISK, UsbDevice), rec::BbsIndexData(20));
  PutBootOrder({5});
  Inventory->Add(DEVICE_KIND_LEGACY, UsbDevice, u"HDD:USB", 1, 0x21, 3).Managed = FALSE;
  InstallInventory();

  for (uint32_t Device : {0x14u, 0x1Du}) {
    BBS_TABLE Table[21] = {};
    Table[20] = Entry(BBS_USB, 0);
    Table[20].Device = Device;
    const BBS_TABLE_VIEW View = {Table, 21};
    // Both collections run again in each round. The second round expects no present device after
    // the first found one, so results must not carry over.
    CollectExistingOptions(DEVICE_KIND_LEGACY, Inventory->Protocol());
    CollectPresentDevices(DEVICE_KIND_LEGACY, Inventory->Protocol(), 25, &View);
    const DEVICE_KIND_STATE *State = GetDeviceKindState(DEVICE_KIND_LEGACY);
    if (Device == 0x14) {
      ASSERT_EQ(State->PresentCount, 1u);
      EXPECT_EQ(State->Present[0].OptionNumber, 5);
    } else {
      EXPECT_EQ(State->PresentCount, 0u) << "the entry names a PCI function whose path is not the option's";
    }
  }
}

// Option 1 is already in the legacy list, which leaves blocked option 2 as the only legacy
// candidate, and it is refused. In the UEFI round blocked option 3 is the candidate and is
// appended.
TEST_F(ReconcileLegacyTest, BlockedLegacyOptionIsNotAppendedUnlikeAUefiOne) {
  PutActive(1, u"Disk", rec::LegacyPath(BBS_HARDDISK, dopt::DiskPath(1)), rec::BbsIndexData(1));
  PutActive(2, u"Blocked disk", rec::LegacyPath(BBS_HARDDISK, dopt::DiskPath(2)), rec::BbsIndexData(2),
            TAG_BOOT_BLOCKED);
  PutActive(3, u"Blocked UEFI disk", dopt::DiskPath(3), {}, TAG_BOOT_BLOCKED);
  PutBootOrder({1, 2, 3});
  for (DEVICE_KIND Kind : {DEVICE_KIND_LEGACY, DEVICE_KIND_UEFI}) {
    CollectExistingOptions(Kind, nullptr);
    BOOT_ORDER_LIST L = {};
    L.Count = 1;
    L.Sequence[0] = 1;
    // The UEFI round starts from 7, a number with no stored option, so that option 3 is missing
    // from the list. AddMissingEntries only adds: 7 still counts afterwards and 3 lands at index
    // 1.
    L.SetEntryAt(0, Kind == DEVICE_KIND_LEGACY ? 1 : 7);
    L.Enabled[0] = 1;
    const BOOLEAN Changed = AddMissingEntries(Kind, &L);
    if (Kind == DEVICE_KIND_LEGACY) {
      EXPECT_FALSE(Changed);
      EXPECT_EQ(L.EntryCount(), 1u);
    } else {
      EXPECT_TRUE(Changed);
      ASSERT_EQ(L.EntryCount(), 2u);
      EXPECT_EQ(L.EntryAt(1), 3);
    }
  }
}

TEST_F(ReconcileLegacyTest, PxeEntriesOfANeverReorderedListMoveLast) {
  InstallCsm({});
  InstallInventory();  // empty legacy device list
  PutActive(1, u"PXE", rec::LegacyPath(BBS_EMBED_NETWORK, rec::Pxe4Path(1)), rec::BbsIndexData(21));
  PutActive(2, u"Disk", rec::LegacyPath(BBS_HARDDISK, dopt::DiskPath(1)), rec::BbsIndexData(1));
  PutActive(3, u"CD", rec::LegacyPath(BBS_CDROM, dopt::DiskPath(2)), rec::BbsIndexData(18));
  PutBootOrder({1, 2, 3});
  // Only the PXE entry is disabled, which shows that the enable flag travels with its entry: {1,
  // 2, 3} with {0, 1, 1} becomes {2, 3, 1} with {1, 1, 0}.
  PutList(u"ZQ_LegacyBootOrder", {3, {}, {1, 2, 3}, {0, 1, 1}, 1, 0});
  PutList(u"ZQ_UefiBootOrder", {0, {}, {}, {}, 1, 0});

  // The watch is set up before the pass, so the signal raised during it is seen.
  auto Done = Watch(gLegacyOrderDoneEventGuid);
  ReconcileLegacyList();
  EXPECT_TRUE(IsLegacyAvailable());
  EXPECT_TRUE(Signalled(Done));
  Close(Done);
  rec::ListView L = GetList(u"ZQ_LegacyBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{2, 3, 1}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 3, 1}));

  // Once the user arranged the list, the network entry stays where it was put.
  PutList(u"ZQ_LegacyBootOrder", {3, {3, 1, 2}, {2, 3, 1}, {1, 1, 0}, 1, 0});
  ReconcileLegacyList();
  L = GetList(u"ZQ_LegacyBootOrder");
  // Sequence {3, 1, 2} picks the third, first and second of {2, 3, 1}, giving {1, 2, 3}. Applying
  // it also sets UserOrdered, which keeps PXE entry 1 in front.
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(L.UserOrdered, 1);
}

// The legacy pass needs both the platform services and a CSM. With one of them absent it stores no
// list and leaves BootOrder alone, yet still signals the event for those waiting on it.
TEST_F(ReconcileLegacyTest, WithoutServicesOrCsmOnlyTheDoneEventIsSignalled) {
  PutActive(1, u"Disk", rec::LegacyPath(BBS_HARDDISK, dopt::DiskPath(1)), rec::BbsIndexData(1));
  PutBootOrder({1});
  for (bool WithCsm : {false, true}) {  // the CSM description stays for later boots
    NextBoot();
    if (WithCsm) {
      InstallCsm({});  // a CSM, but no platform services
    } else {
      InstallInventory();  // platform services, but no CSM
    }
    auto Done = Watch(gLegacyOrderDoneEventGuid);
    ReconcileLegacyList();
    EXPECT_TRUE(Signalled(Done));
    Close(Done);
    EXPECT_FALSE(IsLegacyAvailable());
    EXPECT_FALSE(HasVar(u"ZQ_LegacyBootOrder"));
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1}));
  }
}

// No list is stored and the inventory is empty, so entry 4 can only come from the remaining legacy
// options. Option 6 stands first in BootOrder and is still left out.
TEST_F(ReconcileLegacyTest, DefaultListHoldsPresentDevicesThenTheOtherLegacyOptions) {
  InstallCsm({});
  PutActive(4, u"CD", rec::LegacyPath(BBS_CDROM, dopt::DiskPath(2)), rec::BbsIndexData(18));
  PutActive(6, u"UEFI", dopt::DiskPath(6));
  PutBootOrder({6, 4});
  InstallInventory();
  ReconcileLegacyList();
  const rec::ListView L = GetList(u"ZQ_LegacyBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{4})) << "UEFI options never enter the legacy list";
  EXPECT_EQ(L.UserOrdered, 0);
}

}  // namespace
