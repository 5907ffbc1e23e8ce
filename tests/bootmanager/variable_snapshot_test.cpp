// The pass-scoped variable snapshot: one read per variable while it is open, writes that go
// through and update it, failed writes and outside writers that make it ask the store again.
#include <gtest/gtest.h>

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "bootmanager/variable_snapshot.h"
#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

class VariableSnapshotTest : public EmulatorTest {
 protected:
  void TearDown() override {
    ResetVariableSnapshot();
    EmulatorTest::TearDown();
  }
  uint64_t Reads() { return M.BootCounters().GetVariableCalls; }
  uint64_t Writes() { return M.BootCounters().SetVariableCalls; }
  // GetVariableCopy's bytes (empty when it fails).
  std::vector<uint8_t> Copy(const char16_t *Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    UINTN Size = 0;
    PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &Guid, &Size)));
    return Data ? std::vector<uint8_t>(Data.Get(), Data.Get() + Size) : std::vector<uint8_t>{};
  }
};

}  // namespace

TEST_F(VariableSnapshotTest, AnOpenSnapshotReadsEachVariableOnceAndRemembersAbsence) {
  WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0, 2, 0});
  {
    VariableSnapshotScope Snapshot;
    const uint64_t Before = Reads();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Copy(u"BootOrder"), (std::vector<uint8_t>{1, 0, 2, 0}));
      EXPECT_TRUE(Copy(u"BootNext").empty());
    }
    EXPECT_EQ(Reads() - Before, 2u) << "one read of BootOrder, one of the absent BootNext";
  }
  // Closed: every read goes to the store again, and sees what others wrote meanwhile.
  WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {3, 0});
  const uint64_t Before = Reads();
  EXPECT_EQ(Copy(u"BootOrder"), (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(Copy(u"BootOrder"), (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(Reads() - Before, 2u);
  EXPECT_EQ(SnapshotVariableCount(), 0u);
}

TEST_F(VariableSnapshotTest, WritesGoThroughAndLaterReadsSeeThemWithoutAskingTheStore) {
  VariableSnapshotScope Snapshot;
  const uint8_t Order[] = {4, 0};
  ASSERT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                        sizeof Order, Order),
            EFI_SUCCESS);
  EXPECT_EQ(ReadVar(u"Probe", gVendorVariableGuid), (std::vector<uint8_t>{4, 0})) << "written through";
  const uint64_t ReadsBefore = Reads();
  EXPECT_EQ(Copy(u"Probe", gVendorVariableGuid), (std::vector<uint8_t>{4, 0}));
  // The same bytes again: no write, and no read to find that out.
  const uint64_t WritesBefore = Writes();
  EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                        sizeof Order, Order),
            EFI_SUCCESS);
  EXPECT_EQ(Writes(), WritesBefore);
  // A delete is remembered as absence.
  EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(HasVar(u"Probe", gVendorVariableGuid));
  EXPECT_TRUE(Copy(u"Probe", gVendorVariableGuid).empty());
  EXPECT_EQ(Reads(), ReadsBefore);
}

TEST_F(VariableSnapshotTest, AFailedWriteAndAnOutsideWriterMakeTheNextReadAskTheStore) {
  WriteVar(u"Probe", gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0});
  VariableSnapshotScope Snapshot;
  EXPECT_EQ(Copy(u"Probe", gVendorVariableGuid), (std::vector<uint8_t>{1, 0}));

  M.Variables().FailWritesOf(u"Probe", EFI_DEVICE_ERROR);
  const uint8_t Order[] = {2, 0};
  EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                        sizeof Order, Order),
            EFI_DEVICE_ERROR);
  uint64_t Before = Reads();
  EXPECT_EQ(Copy(u"Probe", gVendorVariableGuid), (std::vector<uint8_t>{1, 0})) << "the store's content, not the failed write's";
  EXPECT_EQ(Reads() - Before, 1u);

  M.Variables().FailWritesOf(u"Probe", EFI_SUCCESS);
  // Another component writes while the pass has handed control away; the pass forgets its copies.
  WriteVar(u"Probe", gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {5, 0});
  ForgetVariableSnapshot();
  EXPECT_TRUE(IsVariableSnapshotOpen());
  Before = Reads();
  EXPECT_EQ(Copy(u"Probe", gVendorVariableGuid), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(Reads() - Before, 1u);
}

TEST_F(VariableSnapshotTest, ReadsUseAFirstGuessBufferAndAskTheSizeOnlyWhenItIsTooSmall) {
  const std::vector<uint8_t> Small(40, 0xA5);
  const std::vector<uint8_t> Large(5000, 0x5A);
  WriteVar(u"Small", Small);
  WriteVar(u"Large", Large);
  uint64_t Before = Reads();
  EXPECT_EQ(Copy(u"Small", gVendorVariableGuid), Small);
  EXPECT_EQ(Reads() - Before, 1u);
  Before = Reads();
  EXPECT_EQ(Copy(u"Large", gVendorVariableGuid), Large);
  EXPECT_EQ(Reads() - Before, 2u);
}

TEST_F(VariableSnapshotTest, ListReadsKeepTheirSizeRuleThroughTheSnapshot) {
  VariableSnapshotScope Snapshot;
  std::vector<uint8_t> Record(BOOT_ORDER_LIST_SIZE, 0);
  Record[0] = 1;
  WriteVar(u"ZQ_UefiBootOrder", Record);
  WriteVar(u"ZQ_LegacyBootOrder", std::vector<uint8_t>(BOOT_ORDER_LIST_SIZE + 2, 0));
  BOOT_ORDER_LIST List;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadBootOrderList(u"ZQ_UefiBootOrder", &List), EFI_SUCCESS);
    EXPECT_EQ(List.Count, 1);
    EXPECT_EQ(ReadBootOrderList(u"ZQ_LegacyBootOrder", &List), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(List.Count, 0) << "a record of the wrong size reads as none";
    EXPECT_EQ(ReadBootOrderList(u"ZQ_Absent", &List), EFI_NOT_FOUND);
  }
}

TEST_F(VariableSnapshotTest, SnapshotsNestAndOnlyTheOutermostEndDropsTheCopies) {
  WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0});
  BeginVariableSnapshot();
  BeginVariableSnapshot();
  Copy(u"BootOrder");
  EndVariableSnapshot();
  EXPECT_EQ(SnapshotVariableCount(), 1u);
  const uint64_t Before = Reads();
  Copy(u"BootOrder");
  EXPECT_EQ(Reads(), Before);
  EndVariableSnapshot();
  EXPECT_EQ(SnapshotVariableCount(), 0u);
  EXPECT_FALSE(IsVariableSnapshotOpen());
}

// BootOrder and the vendor lists are edited one option at a time: the store gets one write with
// the final content, before anything is deleted and at the end; the pass reads what it wrote.
TEST_F(VariableSnapshotTest, OrderWritesAreHeldAndReachTheStoreOnceBeforeADeleteAndAtTheEnd) {
  WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0});
  WriteVar(u"Boot0001", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {9});
  auto WriteOrder = [](std::vector<uint8_t> Order) {
    return SetVariableReportingFailure(u"BootOrder", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                       Order.size(), Order.data());
  };
  {
    VariableSnapshotScope Snapshot;
    const uint64_t Before = Writes();
    EXPECT_EQ(WriteOrder({1, 0, 2, 0}), EFI_SUCCESS);
    EXPECT_EQ(WriteOrder({1, 0, 2, 0, 3, 0}), EFI_SUCCESS);
    EXPECT_EQ(Writes(), Before) << "held";
    EXPECT_EQ(Copy(u"BootOrder"), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0})) << "the pass reads what it wrote";
    EXPECT_EQ(PendingSnapshotWrites(), 1u);

    // A delete of another variable: the order with its new entries reaches the store first.
    EXPECT_EQ(WriteOrder({2, 0, 3, 0}), EFI_SUCCESS);
    WriteVar(u"Probe", gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1});
    EXPECT_EQ(SetVariableReportingFailure(u"Probe", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(Writes() - Before, 2u);  // the order, then the delete
    EXPECT_EQ(ReadVar(u"BootOrder", gEfiGlobalVariableGuid), (std::vector<uint8_t>{2, 0, 3, 0}));
    EXPECT_FALSE(HasVar(u"Probe", gVendorVariableGuid));

    // Changed and changed back: nothing to write at the end.
    EXPECT_EQ(WriteOrder({3, 0}), EFI_SUCCESS);
    EXPECT_EQ(WriteOrder({2, 0, 3, 0}), EFI_SUCCESS);
    // A list is held as well, and written at the end.
    std::vector<uint8_t> List(BOOT_ORDER_LIST_SIZE, 0);
    List[0] = 2;
    EXPECT_EQ(SetVariableReportingFailure(u"ZQ_UefiBootOrder", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                          List.size(), List.data()),
              EFI_SUCCESS);
    EXPECT_FALSE(HasVar(u"ZQ_UefiBootOrder"));
  }
  EXPECT_EQ(ReadVar(u"BootOrder", gEfiGlobalVariableGuid), (std::vector<uint8_t>{2, 0, 3, 0}));
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder").size(), BOOT_ORDER_LIST_SIZE);
  EXPECT_EQ(PendingSnapshotWrites(), 0u);
}

TEST_F(VariableSnapshotTest, AHeldOrderThatFailsToReachTheStoreIsReportedAsAFailedWrite) {
  M.Variables().FailWritesOf(u"BootOrder", EFI_DEVICE_ERROR);
  {
    VariableSnapshotScope Snapshot;
    const uint8_t Order[] = {7, 0};
    EXPECT_EQ(SetVariableReportingFailure(u"BootOrder", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                          sizeof Order, Order),
              EFI_SUCCESS);
    const uint64_t Before = Writes();
    FlushVariableSnapshot();
    EXPECT_EQ(Writes() - Before, 1u) << "the flush tried the write";
    EXPECT_EQ(PendingSnapshotWrites(), 0u);
    EXPECT_TRUE(Copy(u"BootOrder").empty()) << "after the failure the store is asked again";
  }
  M.Variables().FailWritesOf(u"BootOrder", EFI_SUCCESS);
  EXPECT_FALSE(HasVar(u"BootOrder", gEfiGlobalVariableGuid));
}

// New options and deletes of options are held as well: an option created, rewritten or created
// and deleted again in one pass reaches the store at most once; a delete waits for the end, where
// it comes after the new options and the orders; a backup made of an option reaches the store
// before that option is overwritten; and a name deleted and written anew is one write.
TEST_F(VariableSnapshotTest, NewOptionsAndDeletesOfOptionsReachTheStoreOnceAndInASafeOrder) {
  WriteVar(u"Boot0001", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {9});
  WriteVar(u"Boot0002", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {6});
  auto Put = [](const char16_t *Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
    return SetVariableReportingFailure(Name, &Guid, VARIABLE_ATTRIBUTES_SETTING, Data.size(),
                                       Data.empty() ? nullptr : Data.data());
  };
  {
    VariableSnapshotScope Snapshot;
    const uint64_t Before = Writes();
    EXPECT_EQ(Put(u"Boot0005", gEfiGlobalVariableGuid, {1}), EFI_SUCCESS);
    EXPECT_EQ(Put(u"Boot0005", gEfiGlobalVariableGuid, {2}), EFI_SUCCESS);
    EXPECT_EQ(Put(u"Boot0006", gEfiGlobalVariableGuid, {3}), EFI_SUCCESS);
    EXPECT_EQ(Put(u"Boot0006", gEfiGlobalVariableGuid, {}), EFI_SUCCESS);
    EXPECT_EQ(Copy(u"Boot0005"), (std::vector<uint8_t>{2}));
    EXPECT_TRUE(Copy(u"Boot0006").empty());
    EXPECT_EQ(Put(u"Boot0002", gEfiGlobalVariableGuid, {}), EFI_SUCCESS);
    EXPECT_TRUE(Copy(u"Boot0002").empty()) << "the pass sees it deleted";
    EXPECT_EQ(Writes(), Before) << "all held";

    // A backup of Boot0001, then Boot0001 overwritten twice: both held, the store keeps the old
    // content, the pass reads the new one.
    EXPECT_EQ(Put(u"Boot00000001", gVendorVariableGuid, {9}), EFI_SUCCESS);
    EXPECT_FALSE(HasVar(u"Boot00000001", gVendorVariableGuid));
    EXPECT_EQ(Put(u"Boot0001", gEfiGlobalVariableGuid, {7}), EFI_SUCCESS);
    EXPECT_EQ(Put(u"Boot0001", gEfiGlobalVariableGuid, {8}), EFI_SUCCESS);
    EXPECT_EQ(Copy(u"Boot0001"), (std::vector<uint8_t>{8}));
    EXPECT_EQ(ReadVar(u"Boot0001", gEfiGlobalVariableGuid), (std::vector<uint8_t>{9}));
    EXPECT_EQ(Writes(), Before) << "all held";
  }
  EXPECT_EQ(ReadVar(u"Boot00000001", gVendorVariableGuid), (std::vector<uint8_t>{9}));
  EXPECT_EQ(ReadVar(u"Boot0001", gEfiGlobalVariableGuid), (std::vector<uint8_t>{8}));
  EXPECT_EQ(ReadVar(u"Boot0005", gEfiGlobalVariableGuid), (std::vector<uint8_t>{2}));
  EXPECT_FALSE(HasVar(u"Boot0006", gEfiGlobalVariableGuid));
  EXPECT_FALSE(HasVar(u"Boot0002", gEfiGlobalVariableGuid));

  // Deleted and written anew under the same name: one write, no delete.
  WriteVar(u"Boot0003", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {4});
  {
    VariableSnapshotScope Snapshot;
    const uint64_t Before = Writes();
    EXPECT_EQ(Put(u"Boot0003", gEfiGlobalVariableGuid, {}), EFI_SUCCESS);
    EXPECT_EQ(Put(u"Boot0003", gEfiGlobalVariableGuid, {5}), EFI_SUCCESS);
    EXPECT_EQ(Writes() - Before, 1u);
  }
  EXPECT_EQ(ReadVar(u"Boot0003", gEfiGlobalVariableGuid), (std::vector<uint8_t>{5}));
}

// The order of a flush, seen through a power loss after each of its store writes: the backup of
// the option the pass overwrites, then a new option, then the overwrite, then the order that
// names the new option, then the delete of the option it replaces. Until the new option stands
// the overwritten option keeps its old content (a pass that finishes this one finds it as the
// cut pass did), and it is never overwritten before its backup is stored.
TEST_F(VariableSnapshotTest, AFlushStoresBackupsNewOptionsOverwritesOrdersThenDeletes) {
  using Bytes = std::vector<uint8_t>;
  struct Expected {
    bool Backup;
    bool New;
    Bytes Kept;
    Bytes Order;
    bool Old;
  };
  const Expected Table[] = {
      {true, false, {5}, {1, 0}, true},  // 1: the backup
      {true, true, {5}, {1, 0}, true},   // 2: the new option
      {true, true, {6}, {1, 0}, true},   // 3: the overwrite
      {true, true, {6}, {2, 0}, true},   // 4: the order
      {true, true, {6}, {2, 0}, false},  // 5: the delete
  };
  for (uint64_t K = 1; K <= 5; ++K) {
    SCOPED_TRACE(K);
    const Expected &E = Table[K - 1];
    Reboot();
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0});
    WriteVar(u"Boot0001", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {9});
    WriteVar(u"Boot0003", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {5});
    BeginVariableSnapshot();
    const uint8_t Moved[] = {9, 9};
    const uint8_t Order[] = {2, 0};
    const uint8_t Kept = 5, Changed = 6;
    SetVariableReportingFailure(u"Boot00000003", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 1, &Kept);
    SetVariableReportingFailure(u"Boot0003", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 1, &Changed);
    SetVariableReportingFailure(u"Boot0002", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, sizeof Moved, Moved);
    SetVariableReportingFailure(u"BootOrder", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, sizeof Order, Order);
    SetVariableReportingFailure(u"Boot0001", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr);
    M.InjectPowerLossAfterWrites(M.BootCounters().StoreChangingWrites + K);
    try {
      FlushVariableSnapshot();
    } catch (...) {
    }
    ResetVariableSnapshot();
    EXPECT_EQ(HasVar(u"Boot00000003", gVendorVariableGuid), E.Backup);
    EXPECT_EQ(HasVar(u"Boot0002", gEfiGlobalVariableGuid), E.New);
    EXPECT_EQ(ReadVar(u"Boot0003", gEfiGlobalVariableGuid), E.Kept);
    EXPECT_EQ(ReadVar(u"BootOrder", gEfiGlobalVariableGuid), E.Order);
    EXPECT_EQ(HasVar(u"Boot0001", gEfiGlobalVariableGuid), E.Old);
  }
}

// A held option is parsed in place once; looks follow every change of it, and a look outside a
// snapshot is refused (the caller then reads a record of its own).
TEST_F(VariableSnapshotTest, HeldOptionsAreLookedAtInPlaceAndFollowEveryChange) {
  using namespace optbytes;
  std::vector<uint8_t> Path = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> Pci = PciPath(0x1F, 2);
  Path.insert(Path.end(), Pci.begin(), Pci.end());
  WriteVar(u"Boot0007", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
           Option(1, u"Disk", Path, {0xAA, 0xBB}, 0x00480013u));
  WriteVar(u"Boot0008", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0, 0, 0, 0});  // not an option
  const HELD_LOAD_OPTION *Held = nullptr;
  EXPECT_EQ(PeekBootOption(7, &Held), EFI_UNSUPPORTED);

  VariableSnapshotScope Snapshot;
  const uint64_t Before = Reads();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PeekBootOption(7, &Held), EFI_SUCCESS);
    ASSERT_NE(Held, nullptr);
    EXPECT_EQ(Held->Option.OptionNumber, 7u);
    EXPECT_EQ(Held->Option.Attributes, 1u);
    EXPECT_EQ(Held->Option.Tag, 0x00480013u);
    EXPECT_EQ(StrCmp(Held->Option.Description, u"Disk"), 0);
    EXPECT_EQ(Held->Layout.FilePathSize, Path.size());
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(Held->Option.FilePath),
                                   reinterpret_cast<const uint8_t *>(Held->Option.FilePath) + Path.size()),
              Path);
    ASSERT_EQ(Held->Option.OptionalDataSize, 2u);
    EXPECT_EQ(Held->Option.OptionalData[1], 0xBB);
  }
  EXPECT_EQ(Reads() - Before, 1u) << "one read of Boot0007 for every look";
  // Every node of the path is in the summary (the root and the PCI node; not the end node).
  const auto *Root = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  const auto *PciNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data() + 12);
  EXPECT_NE(Held->PathNodes & DevicePathNodeBit(Root), 0u);
  EXPECT_NE(Held->PathNodes & DevicePathNodeBit(PciNode), 0u);
  const std::vector<uint8_t> Other = PciPath(0x1F, 3);
  EXPECT_NE(DevicePathNodeBit(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Other.data())),
            DevicePathNodeBit(PciNode))
      << "another function, another bit";

  // A record read from the held copy owns copies of its parts.
  BOOT_LOAD_OPTION Record;
  ASSERT_EQ(LoadOptionByNumber(7, &Record), EFI_SUCCESS);
  EXPECT_NE(Record.Description, Held->Option.Description);
  EXPECT_EQ(Record.Tag, 0x00480013u);
  EXPECT_EQ(Record.OptionalDataSize, 2u);

  // A write through the library is seen by the next look, and by the next record.
  Record.Tag = 0x00480093u;
  ASSERT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  ReleaseLoadOption(&Record);
  ASSERT_EQ(PeekBootOption(7, &Held), EFI_SUCCESS);
  EXPECT_EQ(Held->Option.Tag, 0x00480093u);
  ASSERT_EQ(LoadOptionByNumber(7, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record.Tag, 0x00480093u);
  ReleaseLoadOption(&Record);

  // Bytes that are no option, an absent option, and a deleted one.
  EXPECT_EQ(PeekBootOption(8, &Held), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Held, nullptr);
  EXPECT_EQ(LoadOptionByNumber(8, &Record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PeekBootOption(9, &Held), EFI_NOT_FOUND);
  EXPECT_EQ(LoadOptionByNumber(9, &Record), EFI_NOT_FOUND);
  ASSERT_EQ(SetVariableReportingFailure(u"Boot0007", &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(PeekBootOption(7, &Held), EFI_NOT_FOUND);
  EXPECT_EQ(LoadOptionByNumber(7, &Record), EFI_NOT_FOUND);
}
