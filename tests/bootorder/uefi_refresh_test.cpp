// The UEFI boot-option refresh on emulated devices: enumeration order and records, removal and
// restore of automatically created options, duplicates, network options, description refresh,
// the device filter and the full-boot-marker gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bootmanager/boot_descriptions.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootorder/uefi_refresh.h"
#include "emulator/devices.h"
#include "fakes/boot_device_filter.h"
#include "platform/uefi_device_protocols.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kMarker(AUTO_OPTION_MARKER, AUTO_OPTION_MARKER + AUTO_OPTION_MARKER_SIZE);

// A Boot#### variable as the test reads it back.
struct StoredOption {
  uint32_t Attributes = 0;
  std::u16string Description;
  Bytes Path;
  Bytes Optional;
  uint32_t Tag = 0;
};

class UefiRefreshTest : public EmulatorTest {
 protected:
  // A USB stick (removable) and an internal SATA disk with a GPT partition (fixed).
  void AddStickAndDisk() {
    AddDisk();
    AddStick();
  }
  void AddStick() {
    emu::DiskDesc Stick;
    Stick.Id = "stick";
    Stick.Bus = emu::DiskBus::Usb;
    Stick.Removable = true;
    Stick.Usb.Port = 1;
    Stick.Usb.Manufacturer = u"Zq";
    Stick.Usb.Product = u"Stick";
    Stick.Usb.Serial = u"S1";
    M.Devices().AddDisk(Stick);
    M.Devices().Install();
  }
  void AddDisk() {
    emu::DiskDesc Disk;
    Disk.Id = "ssd0";
    Disk.Scheme = emu::PartitionScheme::Gpt;
    emu::PartitionDesc Part;
    Part.Blocks = 4096;
    Disk.Partitions.push_back(Part);
    M.Devices().AddDisk(Disk);
    M.Devices().Install();
  }

  void AddNic() {
    emu::NetworkDesc Nic;
    Nic.Id = "nic0";
    M.Devices().AddNetwork(Nic);
    M.Devices().Install();
  }

  // The next case of a table starts from a fresh boot with no variables (the devices stay).
  void NextCase() {
    Reboot();
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
  }

  void WriteBootOptions(uint8_t NetworkByte) { WriteVar(u"ZQ_BootOptions", {NetworkByte, 0, 0, 0, 1, 1}); }

  void WriteOption(uint16_t Number, const Bytes &Data) {
    char16_t Name[9];
    Format(Name, u"Boot", Number, 4);
    WriteVar(Name, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Data);
  }
  void WriteBackup(uint16_t Number, const Bytes &Data) { WriteVar(BackupName(Number), Data); }
  void SetBootOrder(const std::vector<uint16_t> &Numbers) {
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List(Numbers));
  }
  std::vector<uint16_t> BootOrder() { return optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)); }
  bool HasOption(uint16_t Number) { return HasVar(OptionName(Number), gEfiGlobalVariableGuid); }

  // Parses a stored Boot#### written with the trailer (the layout every option here has).
  StoredOption Option(uint16_t Number) {
    Bytes B = ReadVar(OptionName(Number), gEfiGlobalVariableGuid);
    StoredOption O;
    EXPECT_GE(B.size(), 14u) << "Boot" << Number;
    if (B.size() < 14) return O;
    O.Attributes = B[0] | (B[1] << 8) | (B[2] << 16) | (static_cast<uint32_t>(B[3]) << 24);
    const size_t PathLength = B[4] | (B[5] << 8);
    size_t At = 6;
    while (At + 1 < B.size() && (B[At] | B[At + 1]) != 0) {
      O.Description.push_back(static_cast<char16_t>(B[At] | (B[At + 1] << 8)));
      At += 2;
    }
    At += 2;
    O.Path.assign(B.begin() + At, B.begin() + At + PathLength);
    At += PathLength;
    O.Optional.assign(B.begin() + At, B.end() - 8);
    const size_t T = B.size() - 8;
    O.Tag = B[T] | (B[T + 1] << 8) | (B[T + 2] << 16) | (static_cast<uint32_t>(B[T + 3]) << 24);
    return O;
  }

  std::u16string DescriptionOf(const std::string &Id) {
    CHAR16 *Text = GetBootDescription(M.Devices().Handle(Id));
    std::u16string S = Text != nullptr ? Text : u"";
    FreePool(Text);
    return S;
  }

  static std::u16string OptionName(uint16_t Number) {
    char16_t Name[9];
    Format(Name, u"Boot", Number, 4);
    return Name;
  }
  static std::u16string BackupName(uint16_t Number) {
    char16_t Name[13];
    Format(Name, u"Boot", Number, 8);
    return Name;
  }
  // "Boot" + Digits hexadecimal digits (upper case for Boot####, lower case for the backups).
  static void Format(char16_t *Out, const char16_t *Prefix, uint16_t Number, int Digits) {
    const char *Hex = Digits == 4 ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    for (; Prefix[n] != 0; ++n) Out[n] = Prefix[n];
    for (int d = Digits - 1; d >= 0; --d) Out[n++] = static_cast<char16_t>(Hex[(Number >> (4 * d)) & 0xF]);
    Out[n] = 0;
  }
};

// ---- Enumeration -------------------------------------------------------------------------------

TEST_F(UefiRefreshTest, RemovableMediaComeFirstAndEveryRecordCarriesTheMarker) {
  // The disk is installed first, so only the removable pass can put the stick ahead of it.
  AddDisk();
  AddStick();
  UINTN Count = 0;
  BOOT_LOAD_OPTION *E = EnumerateUefiOptions(&Count);
  ASSERT_EQ(Count, 2u) << "whole disks only: the GPT partition is no record of its own";
  const Bytes StickPath = M.Devices().DevicePath("stick");
  const Bytes DiskPath = M.Devices().DevicePath("ssd0");
  ASSERT_EQ(Bytes(reinterpret_cast<uint8_t *>(E[0].FilePath), reinterpret_cast<uint8_t *>(E[0].FilePath) + StickPath.size()),
            StickPath);
  EXPECT_EQ(E[0].Tag, 8u);
  EXPECT_EQ(std::memcmp(E[1].FilePath, DiskPath.data(), DiskPath.size()), 0);
  EXPECT_EQ(E[1].Tag, 16u);
  for (UINTN i = 0; i < Count; ++i) {
    EXPECT_EQ(E[i].OptionNumber, 0x10000u);
    EXPECT_EQ(E[i].OptionType, 0u);
    EXPECT_EQ(E[i].Attributes, 1u);
    ASSERT_EQ(E[i].OptionalDataSize, 16u);
    EXPECT_EQ(Bytes(E[i].OptionalData, E[i].OptionalData + 16), kMarker);
  }
  ReleaseLoadOptionArray(E, Count);
}

TEST_F(UefiRefreshTest, NewDevicesAreAppendedToBootOrder) {
  AddStickAndDisk();  // and no BootOrder yet
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  RefreshUefiOptions();
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1}));
  StoredOption Stick = Option(0), Disk = Option(1);
  EXPECT_EQ(Stick.Path, M.Devices().DevicePath("stick"));
  EXPECT_EQ(Stick.Tag, 8u);
  EXPECT_EQ(Stick.Optional, kMarker);
  EXPECT_EQ(Stick.Description, DescriptionOf("stick"));
  EXPECT_EQ(Disk.Path, M.Devices().DevicePath("ssd0"));
  EXPECT_EQ(Disk.Tag, 16u);
  EXPECT_EQ(Disk.Attributes, 1u);
}

TEST_F(UefiRefreshTest, NoMarkerLeavesEverythingAsStored) {
  AddStickAndDisk();
  const Bytes Gone = dpb::Path({dpb::HdGpt(1, 0x77), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  WriteOption(3, optbytes::Option(1, u"Gone", Gone, kMarker, 0u));
  SetBootOrder({3});
  const uint64_t WritesBefore = M.BootCounters().SetVariableCalls;
  RefreshUefiOptions();
  EXPECT_EQ(M.BootCounters().SetVariableCalls, WritesBefore);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(HasOption(3));
  EXPECT_FALSE(HasOption(0));
}

// ---- Options of vanished devices ------------------------------------------------------------

TEST_F(UefiRefreshTest, ShortFormOptionOfAGoneDiskIsRemovedUnlessAMatchingBackupRestoresIt) {
  struct Case {
    const char *Name;
    bool Backup;
    uint32_t BackupTag;
    bool BackupMatchesDisk;
    bool Restored;
  };
  const Case Cases[] = {
      {"no backup", false, 0, false, false},
      {"backup of an adopted option", true, TAG_VALID | (2u << 3), true, false},
      {"backup of no present device", true, 2u << 3, false, false},
      {"backup of the present disk", true, 2u << 3, true, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!M.Devices().Present("ssd0")) AddStickAndDisk();
    const Bytes Gone = dpb::Path({dpb::HdGpt(1, 0x77), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    WriteOption(3, optbytes::Option(1, u"Old Disk", Gone, {}, 0u));
    const Bytes BackupPath = C.BackupMatchesDisk ? M.Devices().DevicePath("ssd0") : dpb::Path({dpb::Pci(9, 0)});
    const Bytes Backup = optbytes::Option(1, DescriptionOf("ssd0"), BackupPath, kMarker, C.BackupTag);
    if (C.Backup) WriteBackup(3, Backup);
    SetBootOrder({3});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();

    EXPECT_FALSE(HasVar(BackupName(3)));
    if (C.Restored) {
      EXPECT_EQ(ReadVar(OptionName(3), gEfiGlobalVariableGuid), Backup);
      // The disk is accounted for by the restored option: no second option for it.
      EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 0}));
      EXPECT_EQ(Option(0).Path, M.Devices().DevicePath("stick"));
    } else {
      EXPECT_FALSE(HasOption(3));
      EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1}));
    }
    NextCase();
  }
}

TEST_F(UefiRefreshTest, AutoOptionOfAnAbsentDeviceLeavesBootOrderButStaysStored) {
  AddStickAndDisk();
  const Bytes Absent = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(5)});
  WriteOption(2, optbytes::Option(1, u"Absent Disk", Absent, kMarker, 16u));
  // The same kind of option, adopted for an inventory device, keeps its place.
  WriteOption(4, optbytes::Option(1, u"Adopted Disk", Absent, kMarker, TAG_VALID | (2u << 3)));
  SetBootOrder({2, 4});
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  RefreshUefiOptions();
  EXPECT_TRUE(HasOption(2));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{4, 0, 1}));
}

// An adopted option whose device is no longer there gets its backup back (the device's own
// option). A user's option that a device took over keeps the user's description, so only its path
// tells whether the device is there; an option the refresh made follows the device's description,
// and another description at its path is another device.
TEST_F(UefiRefreshTest, AdoptedOptionIsRestoredFromItsBackupOnlyWhenItsDeviceIsGone) {
  struct Case {
    const char *Name;
    bool Marker;
    bool DevicePresent;
    bool Restored;
  };
  const Case Cases[] = {
      {"a user's option taken over, its disk present", false, true, false},
      {"a user's option taken over, its disk gone", false, false, true},
      {"a refresh-made option, another description at its path", true, true, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!M.Devices().Present("ssd0")) AddStickAndDisk();
    const Bytes Path = C.DevicePresent ? M.Devices().DevicePath("ssd0")
                                       : dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(5)});
    const uint32_t Adopted = TAG_VALID | (2u << 3) | (0x12u << 11);
    const Bytes User = optbytes::Option(1, u"My Own Disk", Path, C.Marker ? kMarker : Bytes{}, Adopted);
    const Bytes Backup =
        optbytes::Option(0, u"Inventory Name", Path, kMarker, Adopted | TAG_DEVICE_OPTION);
    WriteOption(4, User);
    WriteBackup(4, Backup);
    SetBootOrder({4});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();
    if (C.Restored) {
      EXPECT_EQ(ReadVar(OptionName(4), gEfiGlobalVariableGuid), Backup);
      EXPECT_FALSE(HasVar(BackupName(4)));
    } else {
      EXPECT_EQ(ReadVar(OptionName(4), gEfiGlobalVariableGuid), User);
      EXPECT_EQ(ReadVar(BackupName(4)), Backup);
    }
    NextCase();
  }
}

// The platform's own automatic option for a present disk (the marker GUID as its whole optional
// data, no trailer, the platform's description): it stays stored and listed as the platform wrote
// it, and the disk gets no second automatic option beside it (the platform would keep re-creating
// its own otherwise). The stick, which has none, gets the enumerated one. An option of the same
// content that carries the library's trailer is one of the pass's own and gets no such treatment.
TEST_F(UefiRefreshTest, PlatformAutomaticOptionOfAPresentDeviceIsLeftAsTheDevicesOption) {
  AddStickAndDisk();
  const Bytes Foreign = optbytes::Option(1, u"UEFI Firmware's Name For The Disk", M.Devices().DevicePath("ssd0"), kMarker);
  WriteOption(0, Foreign);
  SetBootOrder({0});
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  RefreshUefiOptions();
  EXPECT_EQ(ReadVar(OptionName(0), gEfiGlobalVariableGuid), Foreign);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(Option(1).Path, M.Devices().DevicePath("stick"));
  EXPECT_FALSE(HasOption(2));
}

TEST_F(UefiRefreshTest, OwnAutomaticOptionWithAnotherDescriptionIsNotThePlatforms) {
  AddStickAndDisk();
  // Written by the library (trailer, tag 0): an earlier enumeration of the disk under an old name.
  const Bytes Own = optbytes::Option(1, u"Old Name For The Disk", M.Devices().DevicePath("ssd0"), kMarker, 0u);
  WriteOption(0, Own);
  SetBootOrder({0});
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  RefreshUefiOptions();
  // The disk gets its enumerated option; the stale one is not taken for the platform's.
  bool DiskOption = false;
  for (uint16_t N : BootOrder())
    if (N != 0 && HasOption(N) && Option(N).Path == M.Devices().DevicePath("ssd0") && Option(N).Tag == 16u) DiskOption = true;
  EXPECT_TRUE(DiskOption);
}

// A short-form option that still boots, on a disk that also has a stored whole-disk option: the
// numbers are handed over and the displaced content is kept as a backup.
TEST_F(UefiRefreshTest, ShortFormOptionHandsItsNumberOverWithTheStoredDiskOption) {
  struct Case {
    const char *Name;
    uint32_t DiskTag;
    uint16_t Survivor;  // the number that ends up holding the short-form content
    uint16_t Gone;
    uint16_t BackupOf;  // the number whose backup holds Boot0001's old content
  };
  const uint32_t Adopted = TAG_VALID | (2u << 3) | (0x21u << 11);
  const Case Cases[] = {
      {"disk option adopted: it keeps its number", Adopted, 1, 3, 1},
      {"disk option not adopted: the short form keeps its number", 2u << 3, 3, 1, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!M.Devices().Present("ssd0")) {
      emu::DiskDesc Disk;
      Disk.Id = "ssd0";
      Disk.Scheme = emu::PartitionScheme::Gpt;
      emu::PartitionDesc Esp;
      Esp.Blocks = 4096;
      Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
      Esp.FileSystem.emplace().AddFile("\\EFI\\BOOT\\BOOTX64.EFI", emu::BuildPeImage(0x8664, 10));
      Disk.Partitions.push_back(Esp);
      M.Devices().AddDisk(Disk);
      M.Devices().Install();
    }
    const Bytes Partition = M.Devices().DevicePath("ssd0.1");
    ASSERT_GE(Partition.size(), 46u);
    const Bytes ShortForm = dpb::Cat({Bytes(Partition.end() - 46, Partition.end() - 4), dpb::End()});
    const Bytes DiskOption = optbytes::Option(1, DescriptionOf("ssd0"), M.Devices().DevicePath("ssd0"), kMarker, C.DiskTag);
    WriteOption(1, DiskOption);
    WriteOption(3, optbytes::Option(1, u"OS Loader", ShortForm, {}, 0u));
    SetBootOrder({3, 1});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();

    EXPECT_FALSE(HasOption(C.Gone));
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{C.Survivor}));
    StoredOption Survivor = Option(C.Survivor);
    EXPECT_EQ(Survivor.Description, u"OS Loader");
    EXPECT_EQ(Survivor.Path, ShortForm);
    EXPECT_EQ(Survivor.Tag, (C.Survivor == 1 ? C.DiskTag : 0u) | TAG_HAS_BACKUP);
    EXPECT_EQ(ReadVar(BackupName(C.BackupOf)), DiskOption);
    NextCase();
  }
}

// Two stored options identical to the disk's enumerated record: the hand-over takes the first in
// BootOrder (the collection's order), and the other one, whose device is then accounted for, only
// leaves BootOrder.
TEST_F(UefiRefreshTest, HandOverTakesTheFirstIdenticalStoredOptionInBootOrder) {
  emu::DiskDesc Disk;
  Disk.Id = "ssd0";
  Disk.Scheme = emu::PartitionScheme::Gpt;
  emu::PartitionDesc Esp;
  Esp.Blocks = 4096;
  Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
  Esp.FileSystem.emplace().AddFile("\\EFI\\BOOT\\BOOTX64.EFI", emu::BuildPeImage(0x8664, 10));
  Disk.Partitions.push_back(Esp);
  M.Devices().AddDisk(Disk);
  M.Devices().Install();
  const Bytes Partition = M.Devices().DevicePath("ssd0.1");
  ASSERT_GE(Partition.size(), 46u);
  const Bytes ShortForm = dpb::Cat({Bytes(Partition.end() - 46, Partition.end() - 4), dpb::End()});
  const Bytes DiskOption = optbytes::Option(1, DescriptionOf("ssd0"), M.Devices().DevicePath("ssd0"), kMarker, 2u << 3);
  struct Case {
    std::vector<uint16_t> Order;
    uint16_t Gone;
    uint16_t Left;
  } Cases[] = {{{3, 1, 2}, 1, 2}, {{3, 2, 1}, 2, 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Gone);
    WriteOption(1, DiskOption);
    WriteOption(2, DiskOption);
    WriteOption(3, optbytes::Option(1, u"OS Loader", ShortForm, {}, 0u));
    SetBootOrder(C.Order);
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();

    EXPECT_FALSE(HasOption(C.Gone));
    EXPECT_EQ(ReadVar(OptionName(C.Left), gEfiGlobalVariableGuid), DiskOption);
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3}));
    EXPECT_EQ(ReadVar(BackupName(3)), DiskOption);
    EXPECT_EQ(Option(3).Tag, TAG_HAS_BACKUP);
    NextCase();
  }
}

// An operating system's own option: the short form of its ESP with the file it boots, no trailer,
// first in BootOrder. Its disk is present and the file is there, so it is handled and keeps its
// place and content; the disk's enumerated record becomes its backup in the same refresh (no
// option is created for the disk only to be folded into this one in the next full boot), and a
// second refresh writes nothing.
TEST_F(UefiRefreshTest, OperatingSystemsShortFormFileOptionKeepsItsPlace) {
  const char *Files[] = {"\\EFI\\BOOT\\BOOTX64.EFI", "\\EFI\\os\\loader.efi"};
  emu::DiskDesc Disk;
  Disk.Id = "ssd0";
  Disk.Scheme = emu::PartitionScheme::Gpt;
  emu::PartitionDesc Esp;
  Esp.Blocks = 4096;
  Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
  Esp.FileSystem.emplace();
  for (const char *F : Files) Esp.FileSystem->AddFile(F, emu::BuildPeImage(0x8664, 10));
  Disk.Partitions.push_back(Esp);
  M.Devices().AddDisk(Disk);
  M.Devices().Install();
  const Bytes Partition = M.Devices().DevicePath("ssd0.1");
  ASSERT_GE(Partition.size(), 46u);
  for (const char *F : Files) {
    SCOPED_TRACE(F);
    std::u16string Name;
    for (const char *C = F; *C != 0; ++C) Name.push_back(static_cast<char16_t>(*C));
    const Bytes LoaderPath =
        dpb::Cat({Bytes(Partition.end() - 46, Partition.end() - 4), dpb::File(Name), dpb::End()});
    WriteOption(4, optbytes::Option(1, u"OS Loader", LoaderPath));
    SetBootOrder({4});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{4}));
    StoredOption Loader = Option(4);
    EXPECT_EQ(Loader.Description, u"OS Loader");
    EXPECT_EQ(Loader.Path, LoaderPath);
    EXPECT_EQ(Loader.Attributes, 1u);
    EXPECT_TRUE(Loader.Optional.empty());
    EXPECT_EQ(Loader.Tag, TAG_HAS_BACKUP);
    EXPECT_EQ(ReadVar(BackupName(4)),
              optbytes::Option(1, DescriptionOf("ssd0"), M.Devices().DevicePath("ssd0"), kMarker, 2u << 3));
    EXPECT_FALSE(HasOption(0));

    Reboot();
    const uint64_t WritesBefore = M.BootCounters().SetVariableCalls;
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();
    EXPECT_EQ(M.BootCounters().SetVariableCalls, WritesBefore) << "the second refresh finds everything in place";
    NextCase();
  }
}

// ---- Existing options ---------------------------------------------------------------------------

TEST_F(UefiRefreshTest, AnIdenticalStoredOptionAddsNothingButOtherAttributesDo) {
  struct Case {
    const char *Name;
    uint32_t Attributes;
    std::vector<uint16_t> Order;
  };
  const Case Cases[] = {
      {"identical", LOAD_OPTION_ACTIVE, {5}},
      // Inactive: not the enumerated record, so the device gets a new option; its device is
      // present, so the inactive copy keeps its place in BootOrder.
      {"inactive copy", 0, {5, 0}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!M.Devices().Present("ssd0")) AddDisk();
    WriteOption(5, optbytes::Option(C.Attributes, DescriptionOf("ssd0"), M.Devices().DevicePath("ssd0"), kMarker, 16u));
    SetBootOrder({5});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();
    EXPECT_EQ(BootOrder(), C.Order);
    EXPECT_TRUE(HasOption(5));
    NextCase();
  }
}

TEST_F(UefiRefreshTest, AdoptedOptionTakesTheDevicesNewDescription) {
  AddStickAndDisk();
  const uint32_t Tag = TAG_VALID | (2u << 3) | (0x11u << 11);
  WriteOption(4, optbytes::Option(1, u"Old Model Name", M.Devices().DevicePath("ssd0"), kMarker, Tag));
  // A device option (created for an inventory device) keeps its own description.
  const uint32_t DeviceTag = TAG_VALID | TAG_DEVICE_OPTION | (1u << 3) | (0x12u << 11);
  WriteOption(6, optbytes::Option(1, u"Inventory Name", M.Devices().DevicePath("stick"), kMarker, DeviceTag));
  SetBootOrder({4, 6});
  ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
  RefreshUefiOptions();
  StoredOption Disk = Option(4);
  EXPECT_EQ(Disk.Description, DescriptionOf("ssd0"));
  EXPECT_NE(Disk.Description, u"Old Model Name");
  EXPECT_EQ(Disk.Tag, Tag);
  EXPECT_EQ(Disk.Optional, kMarker);
  EXPECT_EQ(Option(6).Description, u"Inventory Name");
  // The disk is served by option 4; only the stick (its device option has another description)
  // gets a new one.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{4, 6, 0}));
  EXPECT_EQ(Option(0).Path, M.Devices().DevicePath("stick"));
}

// ---- Network options ----------------------------------------------------------------------------

TEST_F(UefiRefreshTest, NetworkOptionsFollowZqBootOptionsByteZero) {
  for (uint8_t Byte0 : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(Byte0));
    if (!M.Devices().Present("nic0")) AddNic();
    WriteBootOptions(Byte0);
    const Bytes NicPath = M.Devices().DevicePath("nic0");
    // An adopted network option of a device that is not connected in this boot.
    const Bytes Other = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1C, 5), dpb::Node(3, 0x0C, Bytes(23, 0))});
    WriteOption(2, optbytes::Option(1, u"PXE Boot", Other, kMarker, TAG_VALID));
    SetBootOrder({2});
    ASSERT_FALSE(EFI_ERROR(InstallFullBootMarker()));
    RefreshUefiOptions();
    EXPECT_TRUE(HasOption(2));
    if (Byte0 == 1) {
      ASSERT_EQ(BootOrder(), (std::vector<uint16_t>{2, 0}));
      StoredOption Net = Option(0);
      EXPECT_EQ(Net.Path, NicPath);
      EXPECT_EQ(Net.Description, u"IPV4 Network");  // no driver names the controller
      EXPECT_EQ(Net.Tag, 0u);
      EXPECT_EQ(Net.Optional, kMarker);
    } else {
      EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2}));
    }
    NextCase();
  }
}

// A network driver that names its controller through EFI_COMPONENT_NAME2_PROTOCOL.
struct NamingDriver {
  EFI_COMPONENT_NAME2_PROTOCOL Protocol;
  std::u16string Name;
  std::string LastLanguage;
  EFI_HANDLE LastChild = nullptr;
};
static_assert(std::is_standard_layout_v<NamingDriver>);

EFI_STATUS EFIAPI NamingGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NamingGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE, EFI_HANDLE Child,
                                          const CHAR8 *Language, CHAR16 **Name) {
  auto *Self = reinterpret_cast<NamingDriver *>(This);
  Self->LastLanguage = reinterpret_cast<const char *>(Language);
  Self->LastChild = Child;
  *Name = const_cast<CHAR16 *>(Self->Name.c_str());
  return EFI_SUCCESS;
}

TEST_F(UefiRefreshTest, NetworkDescriptionNamesTheControllerWithinNinetyNineCharacters) {
  AddNic();
  WriteBootOptions(1);
  EFI_HANDLE Controller = M.Devices().Handle("nic0.pci");
  EFI_HANDLE Child = M.Devices().Handle("nic0");
  ASSERT_NE(Controller, nullptr);
  ASSERT_NE(Child, nullptr);

  NamingDriver Driver;
  Driver.Protocol = {NamingGetDriverName, NamingGetControllerName, "en-US;fr-FR"};
  EFI_HANDLE DriverHandle = M.InstallProtocol(gEfiComponentName2ProtocolGuid, &Driver.Protocol);
  VOID *PciIo = nullptr;
  ASSERT_FALSE(EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &PciIo, DriverHandle, Controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER)));
  ASSERT_FALSE(EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &PciIo, DriverHandle, Child,
                                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)));

  struct Case {
    std::u16string Name;
    std::u16string Expected;
  };
  const std::u16string Long(120, u'N');
  const Case Cases[] = {
      {u"Emulated Gigabit NIC", u"IPV4 Network - Emulated Gigabit NIC"},
      {Long, u"IPV4 Network - " + std::u16string(99 - 15, u'N')},
  };
  for (const Case &C : Cases) {
    Driver.Name = C.Name;
    UINTN Count = 0;
    BOOT_LOAD_OPTION *E = EnumerateUefiOptions(&Count);
    ASSERT_EQ(Count, 1u);
    EXPECT_EQ(std::u16string(E[0].Description), C.Expected);
    EXPECT_EQ(Driver.LastLanguage, "en-US");
    EXPECT_EQ(Driver.LastChild, Child);
    ReleaseLoadOptionArray(E, Count);
  }
  gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, DriverHandle, Child);
  gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, DriverHandle, Controller);
}

// ---- Filter ------------------------------------------------------------------------------------

TEST_F(UefiRefreshTest, FilterKeepsExcludedDevicesOutAndAFailingFilterKeepsEverything) {
  AddStickAndDisk();
  const Bytes DiskPath = M.Devices().DevicePath("ssd0");
  BootDeviceFilter Filter;
  ASSERT_FALSE(EFI_ERROR(Filter.Exclude(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(DiskPath.data()),
                                        DiskPath.size())));
  ASSERT_FALSE(EFI_ERROR(Filter.Install(gBS)));

  UINTN Count = 0;
  BOOT_LOAD_OPTION *E = EnumerateUefiOptions(&Count);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(E[0].Tag, 8u) << "only the stick is left";
  EXPECT_EQ(Filter.Excluded(), 1u);
  EXPECT_EQ(Filter.Calls(), 2u);
  ReleaseLoadOptionArray(E, Count);

  Filter.FailWith(EFI_DEVICE_ERROR);
  E = EnumerateUefiOptions(&Count);
  EXPECT_EQ(Count, 2u);
  ReleaseLoadOptionArray(E, Count);
  ASSERT_FALSE(EFI_ERROR(Filter.Uninstall(gBS)));
}

// ---- Helpers ------------------------------------------------------------------------------------

TEST_F(UefiRefreshTest, CopyOptionToBackupCopiesTheBytesUnderTheOtherNumber) {
  const Bytes Data = optbytes::Option(1, u"Disk", dpb::Path({dpb::Pci(2, 0)}), kMarker, 16u);
  WriteOption(7, Data);
  EXPECT_EQ(CopyOptionToBackup(7, 9), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(BackupName(9), gVendorVariableGuid, &Attributes), Data);
  EXPECT_EQ(Attributes, 7u);
  EXPECT_EQ(CopyOptionToBackup(8, 9), EFI_NOT_FOUND);
}

}  // namespace
