// Device options meeting existing options: a user option on the device's disk taken over by the
// device's number (and a second one adopted in place), the restore-and-back-up-again sequence of
// an option with a backup, the refresh of an adopted option whose disk is gone, protected
// descriptions, and the blocked bit and backup operations on their own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootmanager/variable_snapshot.h"
#include "tests/bootorder/device_options_fixture.h"

using namespace dopt;
using standin::Bytes;

namespace {

constexpr uint32_t kDisk0Tag = 0x9013;      // created device option of key 0x12, class 2
constexpr uint32_t kDisk0Adopted = 0x9011;  // adopted: TAG_VALID with key 0x12, class 2

class DeviceAdoptionTest : public DeviceOptionsTest {
 protected:
  void SetUpDisk0() {
    AddDisk(0);
    AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
    InstallInventory();
  }
};

// Inside the pass's variable snapshot the run looks at options in place and passes over entries
// whose paths lack a device's last node without comparing them. It must decide exactly as a run
// outside a snapshot (which reads every option into a record of its own): three disks with
// devices, user options taken over, adopted in place, left alone, with a backup whose tag is kept,
// and a device option of a device that is gone.
TEST_F(DeviceAdoptionTest, ARunInsideTheVariableSnapshotDecidesAsOneOutsideIt) {
  constexpr uint32_t kGoneDeviceTag = 0x4813;  // device option of key 0x09, class 2
  auto Prepare = [&] {
    for (uint16_t Port : {0, 1, 2}) AddDisk(Port);
    AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);
    AddDevice(DEVICE_KIND_UEFI, DiskPath(2), 0x0014, 2, kDisk1Name);
    InstallInventory();
    PutOption(1, optbytes::Option(LOAD_OPTION_ACTIVE, u"Two", DiskPath(2)));
    PutOption(2, optbytes::Option(LOAD_OPTION_ACTIVE, u"Zero", DiskPath(0)));
    PutOption(3, optbytes::Option(LOAD_OPTION_ACTIVE, u"Zero again", DiskPath(0)));
    PutOption(4, optbytes::Option(LOAD_OPTION_ACTIVE, u"One", DiskPath(1)));
    PutOption(5, optbytes::Option(LOAD_OPTION_ACTIVE, u"Network", OtherPath(), {}, TAG_HAS_BACKUP));
    WriteVar(BackupName(5), optbytes::Option(LOAD_OPTION_ACTIVE, u"Old", OtherPath(), {}, 0x5010));
    PutOption(6, DeviceOption(u"Gone", DiskPath(3), kGoneDeviceTag));
    PutBootOrder({1, 2, 3, 4, 5, 6});
    PutUefiList({1, 2, 3, 4, 5, 6});
  };
  Prepare();
  Run();
  const std::vector<emu::StoredVariable> Outside = M.Variables().All();
  ASSERT_FALSE(Option(1).has_value()) << "taken over: the scenario exercises the run";
  ASSERT_FALSE(Option(6).has_value());
  ASSERT_EQ(Option(5), optbytes::Option(LOAD_OPTION_ACTIVE, u"Network", OtherPath(), {}, 0x5010 | TAG_HAS_BACKUP))
      << "the backup's tag is kept on the entry";

  NextBoot();
  for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
  Prepare();
  {
    VariableSnapshotScope Snapshot;
    Run();
  }
  const std::vector<emu::StoredVariable> Inside = M.Variables().All();
  ASSERT_EQ(Inside.size(), Outside.size());
  for (size_t i = 0; i < Inside.size(); ++i) {
    EXPECT_EQ(emu::Narrow(Inside[i].Name), emu::Narrow(Outside[i].Name));
    EXPECT_EQ(Inside[i].Data, Outside[i].Data) << emu::Narrow(Inside[i].Name);
  }
}

TEST_F(DeviceAdoptionTest, UserOptionOnTheDiskIsTakenOverByTheDevicesNumber) {
  SetUpDisk0();
  // Written by other firmware: no trailer, active.
  PutOption(3, optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0)));
  PutOption(5, optbytes::Option(LOAD_OPTION_ACTIVE, u"Second", DiskPath(0)));
  PutBootOrder({3, 5});
  PutUefiList({3, 5});

  Run();

  // Boot0000 was created for the device, then given the first user option's content.
  EXPECT_EQ(Option(0), optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0), {}, kDisk0Adopted));
  EXPECT_EQ(ReadVar(BackupName(0)), DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag))
      << "the device option is kept in the backup";
  EXPECT_FALSE(Option(3).has_value());
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{5, 0}));
  EXPECT_EQ(UefiListEntries(), (std::vector<uint16_t>{5}));
  // The key is served now: the second user option is adopted where it is, inactive.
  EXPECT_EQ(Option(5), optbytes::Option(0, u"Second", DiskPath(0), {}, kDisk0Adopted));
  // Served by an option of the snapshot: the device leaves the tracked list at the end.
  EXPECT_TRUE(TrackedNumbers().empty());
}

// A failed allocation anywhere in the run: a device that took over the user's option has been
// served and leaves the tracked list as in a run without the fault (its copy would otherwise stay
// allocated for the rest of the boot, and later entries would take it for unserved).
TEST_F(DeviceAdoptionTest, AServedDeviceLeavesTheTrackedListAfterAFailedAllocation) {
  auto SetUpStore = [&] {
    PutOption(3, optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0)));
    PutBootOrder({3});
    PutUefiList({3});
  };
  SetUpDisk0();
  SetUpStore();
  const uint64_t Start = M.BootCounters().Allocations;
  Run();
  const uint64_t Allocations = M.BootCounters().Allocations - Start;
  ASSERT_FALSE(Option(3).has_value());
  ASSERT_TRUE(TrackedNumbers().empty());

  int TakenOver = 0;
  for (uint64_t K = 1; K <= Allocations; ++K) {
    SCOPED_TRACE(K);
    NextBoot();
    SetUpDisk0();
    SetUpStore();
    M.InjectAllocationFailure(M.BootCounters().Allocations + K, /*FromThereOn=*/false);
    Run();
    if (Option(3).has_value()) continue;  // the run stopped before the take-over
    ++TakenOver;
    EXPECT_TRUE(TrackedNumbers().empty()) << "the served device is still tracked";
  }
  EXPECT_GT(TakenOver, 0);
}

// A user option blocked in an earlier boot and taken over now: the record under the device's
// number is unblocked (the device is enabled), and the user's own variable, which goes, is not
// written for it before its delete.
TEST_F(DeviceAdoptionTest, ABlockedUserOptionIsTakenOverUnblockedWithoutAWriteOfItsOwn) {
  SetUpDisk0();
  PutOption(3, optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0), {}, TAG_BOOT_BLOCKED));
  PutBootOrder({3});
  PutUefiList({3});
  char *Log = nullptr;
  size_t LogSize = 0;
  FILE *Trace = open_memstream(&Log, &LogSize);
  ASSERT_NE(Trace, nullptr);
  M.SetTrace(Trace);
  Run();
  M.SetTrace(nullptr);
  fclose(Trace);
  const std::string Calls(Log, LogSize);
  free(Log);

  EXPECT_EQ(Option(0), optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0), {}, kDisk0Adopted));
  EXPECT_FALSE(Option(3).has_value());
  size_t Writes = 0;
  for (size_t At = Calls.find("SetVariable(L\"Boot0003\""); At != std::string::npos;
       At = Calls.find("SetVariable(L\"Boot0003\"", At + 1))
    ++Writes;
  EXPECT_EQ(Writes, 1u) << "only its delete:\n" << Calls;
}

TEST_F(DeviceAdoptionTest, UserOptionElsewhereOrProtectedIsLeftAlone) {
  SetUpDisk0();
  Inventory->SetProtected({u"Recovery Console"}, 1);
  const std::vector<uint8_t> Protected = optbytes::Option(LOAD_OPTION_ACTIVE, u"Recovery Console", DiskPath(0));
  const std::vector<uint8_t> Elsewhere = optbytes::Option(LOAD_OPTION_ACTIVE, u"Network", OtherPath());
  PutOption(3, Protected);
  PutOption(4, Elsewhere);
  PutBootOrder({3, 4});
  PutUefiList({3, 4});

  Run();

  EXPECT_EQ(Option(3), Protected);
  EXPECT_EQ(Option(4), Elsewhere);
  EXPECT_EQ(Option(0), DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 4, 0}));
  EXPECT_FALSE(HasVar(BackupName(0)));
}

TEST_F(DeviceAdoptionTest, OptionWithBackupIsRestoredTakenOverAndBackedUpAgain) {
  SetUpDisk0();
  PutOption(4, optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0), {}, TAG_HAS_BACKUP));
  WriteVar(BackupName(4), optbytes::Option(LOAD_OPTION_ACTIVE, u"Old Entry", OtherPath()));
  PutBootOrder({4});
  PutUefiList({4});

  Run();

  // Restore: Boot0004 got "Old Entry" back and the backup went. Take-over: Boot0000 received the
  // restored content. Back-up again: that content went to Boot0000's backup, and the option as it
  // was before the restore was written under 0000 with the tag plus TAG_HAS_BACKUP.
  EXPECT_FALSE(HasVar(BackupName(4)));
  EXPECT_FALSE(Option(4).has_value());
  EXPECT_EQ(ReadVar(BackupName(0)), optbytes::Option(LOAD_OPTION_ACTIVE, u"Old Entry", OtherPath(), {}, kDisk0Adopted));
  EXPECT_EQ(Option(0),
            optbytes::Option(LOAD_OPTION_ACTIVE, u"My Disk", DiskPath(0), {}, kDisk0Adopted | TAG_HAS_BACKUP));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
}

TEST_F(DeviceAdoptionTest, CorruptBackupIsNotRestored) {
  SetUpDisk0();
  const std::vector<uint8_t> Mine = optbytes::Option(LOAD_OPTION_ACTIVE, u"Mine", OtherPath(), {}, TAG_HAS_BACKUP);
  const std::vector<uint8_t> Corrupt = {0x01, 0x00, 0x00, 0x00, 0xFF, 0x7F, 'A', 0};  // path beyond the end
  PutOption(4, Mine);
  WriteVar(BackupName(4), Corrupt);
  PutBootOrder({4});
  PutUefiList({4});

  Run();

  EXPECT_EQ(Option(4), Mine);
  EXPECT_EQ(ReadVar(BackupName(4)), Corrupt);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{4, 0}));
}

// An adopted option (TAG_VALID, key 0x12, class 2) whose disk is not connected: the device finds it
// by its key but does not accept it, so it is refreshed.
TEST_F(DeviceAdoptionTest, AdoptedOptionOfAnAbsentDiskIsRefreshed) {
  struct Case {
    const char *Name;
    uint32_t Attributes;
    std::vector<uint16_t> List;
    bool Rewritten;               // Boot0002 now the device's own option
    std::vector<uint16_t> Order;  // BootOrder afterwards
  };
  for (const Case &C : {Case{"still listed: rewritten from the device", LOAD_OPTION_ACTIVE, {2}, true, {2}},
                        Case{"not listed: deleted", LOAD_OPTION_ACTIVE, {}, false, {}},
                        Case{"inactive: deleted when the run opens, a new option is made", 0, {2}, false, {0}}}) {
    SCOPED_TRACE(C.Name);
    NextBoot();
    AddDevice(DEVICE_KIND_UEFI, DiskPath(0), 0x0012, 2, kDisk0Name);  // no disk installed
    InstallInventory();
    PutOption(2, optbytes::Option(C.Attributes, u"Old Name", DiskPath(0), {}, kDisk0Adopted));
    PutBootOrder({2});
    PutUefiList(C.List);

    Run();

    if (C.Rewritten) {
      EXPECT_EQ(Option(2), DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
    } else {
      EXPECT_FALSE(Option(2).has_value());
    }
    EXPECT_EQ(BootOrder(), C.Order);
  }
}

TEST_F(DeviceAdoptionTest, TakeOverOfAnUnreadableOptionChangesNothing) {
  BOOT_DEVICE D{};
  D.Key = 0x12;
  D.DeviceClass = 2;
  const std::vector<uint8_t> Own = DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag);
  PutOption(0, Own);
  PutBootOrder({0, 7});

  EXPECT_EQ(TakeOverOption(0, 7, &D), EFI_NOT_FOUND);
  EXPECT_EQ(Option(0), Own);
  EXPECT_FALSE(HasVar(BackupName(0)));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 7}));
}

// The take-over moves content from the user's number to the device's: the device's number is
// written before the user's goes, so a power cut after any of its writes leaves the user's option
// stored under one of the two numbers; BootNext naming the user's option moves with it.
TEST_F(DeviceAdoptionTest, TakeOverWritesBeforeItDeletesAndBootNextFollows) {
  BOOT_DEVICE D{};
  D.Key = 0x12;
  D.DeviceClass = 2;
  const std::vector<uint8_t> Description = optbytes::Ucs2(u"My Disk");
  auto HoldsUser = [&](uint16_t N) {
    std::optional<std::vector<uint8_t>> O = Option(N);
    return O && std::search(O->begin(), O->end(), Description.begin(), Description.end()) != O->end();
  };
  auto SetUpStore = [&] {
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    PutOption(0, DeviceOption(u"SATA Disk 0", DiskPath(0), kDisk0Tag));
    PutOption(7, optbytes::Option(1, u"My Disk", DiskPath(0)));
    PutBootOrder({0, 7});
    M.Variables().Put(u"BootNext", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({7}));
  };

  SetUpStore();
  const uint64_t Before = M.BootCounters().StoreChangingWrites;
  ASSERT_EQ(TakeOverOption(0, 7, &D), EFI_SUCCESS);
  EXPECT_TRUE(HoldsUser(0));
  EXPECT_FALSE(Option(7).has_value());
  EXPECT_EQ(ReadVar(u"BootNext", gEfiGlobalVariableGuid), optbytes::U16List({0}));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0}));
  const uint64_t Writes = M.BootCounters().StoreChangingWrites - Before;
  ASSERT_GE(Writes, 3u);  // backup, device's number, BootNext (then the delete and BootOrder)

  for (uint64_t K = 1; K <= Writes; ++K) {
    SCOPED_TRACE(K);
    NextBoot();
    SetUpStore();
    M.InjectPowerLossAfterWrites(M.BootCounters().StoreChangingWrites + K);
    try {
      TakeOverOption(0, 7, &D);
    } catch (...) {
    }
    EXPECT_TRUE(M.PowerLost());
    EXPECT_TRUE(HoldsUser(0) || HoldsUser(7));
    UINT16 Next = 0xFFFF;
    std::vector<uint8_t> NextBytes = ReadVar(u"BootNext", gEfiGlobalVariableGuid);
    ASSERT_EQ(NextBytes.size(), 2u);
    Next = static_cast<UINT16>(NextBytes[0] | (NextBytes[1] << 8));
    EXPECT_TRUE(HoldsUser(Next)) << "BootNext names Boot" << Next;
  }
}

TEST_F(DeviceAdoptionTest, SetBootBlockedWritesOnlyAChange) {
  struct Case {
    uint32_t Tag;
    BOOLEAN Blocked;
    uint32_t ExpectedTag;
    uint64_t Writes;
  };
  for (const Case &C : {Case{kDisk0Tag, TRUE, kDisk0Tag | TAG_BOOT_BLOCKED, 1},
                        Case{kDisk0Tag | TAG_BOOT_BLOCKED | 0xF0000000u, FALSE, kDisk0Tag | 0xF0000000u, 1},
                        Case{kDisk0Tag, FALSE, kDisk0Tag, 0},
                        Case{kDisk0Tag | TAG_BOOT_BLOCKED, TRUE, kDisk0Tag | TAG_BOOT_BLOCKED, 0}}) {
    SCOPED_TRACE(C.Tag);
    PutOption(9, DeviceOption(u"Disk", DiskPath(0), C.Tag));
    const uint64_t Before = M.BootCounters().SetVariableCalls;
    EXPECT_EQ(SetBootBlocked(9, C.Blocked), EFI_SUCCESS);
    EXPECT_EQ(M.BootCounters().SetVariableCalls - Before, C.Writes);
    EXPECT_EQ(Option(9), DeviceOption(u"Disk", DiskPath(0), C.ExpectedTag));
  }
  const uint64_t Before = M.BootCounters().SetVariableCalls;
  EXPECT_EQ(SetBootBlocked(0x42, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, Before);
  EXPECT_FALSE(Option(0x42).has_value());
}

TEST_F(DeviceAdoptionTest, BackUpOptionCopiesTheBytesUnderTheEightDigitName) {
  // Any bytes, even ones the reader would refuse, are copied as they are.
  const std::vector<uint8_t> Raw = {0x01, 0x02, 0x03};
  PutOption(0xAB, Raw);
  EXPECT_EQ(BackUpOption(0xAB), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"Boot000000ab", gVendorVariableGuid, &Attributes), Raw);
  EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_SETTING);

  EXPECT_EQ(BackUpOption(0xAC), EFI_NOT_FOUND);
  EXPECT_FALSE(HasVar(u"Boot000000ac"));
}

}  // namespace
