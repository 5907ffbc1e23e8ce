// Shared set-up of the device-option tests: an emulator boot with stand-in disks (block I/O on the
// disk's path), a stand-in inventory whose records name their display string in the emulator's HII
// database, and option bytes built independently of the driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootmanager/load_options.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_options.h"
#include "emulator/hii_strings.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/device_standins.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace dopt {

using standin::Bytes;

// The package list that holds the device names, and the names' string ids.
inline EFI_HII_HANDLE const kNames = reinterpret_cast<EFI_HII_HANDLE>(static_cast<uintptr_t>(0x5100));
inline constexpr EFI_STRING_ID kDisk0Name = 5;
inline constexpr EFI_STRING_ID kDisk1Name = 6;

// 8108AC4E-9F11-4D59-850E-E21A522C59B2 in its binary form.
inline const Bytes kMarker = {0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D,
                              0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2};

inline Bytes DiskPath(uint16_t Port) { return standin::Path(standin::Pci(0x17, 0), standin::Sata(Port)); }
inline Bytes OtherPath() { return standin::Path(standin::Pci(0x1C, 0), standin::Mac(1)); }

class DeviceOptionsTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    ResetDeviceCategoryState();
    AbandonDeviceRun();
    M.Hii().Clear();
    M.Hii().AddString(kNames, kDisk0Name, "en-US", u"SATA Disk 0");
    M.Hii().AddString(kNames, kDisk1Name, "en-US", u"SATA Disk 1");
    Inventory = std::make_unique<standin::StandInInventory>();
  }
  void TearDown() override {
    AbandonDeviceRun();
    ResetDeviceCategoryState();
    EmulatorTest::TearDown();
    M.Hii().Clear();
  }

  // A disk with block I/O on its path, installed in the current boot.
  standin::StandInDisk &AddDisk(uint16_t Port, bool Removable = false) {
    Disks.push_back(std::make_unique<standin::StandInDisk>(DiskPath(Port), Removable));
    Disks.back()->Install(M);
    return *Disks.back();
  }
  // An inventory record (managed, enabled) whose name is string NameId of kNames.
  BOOT_DEVICE &AddDevice(DEVICE_KIND Kind, const Bytes &Path, uint64_t Key, uint8_t Class, EFI_STRING_ID NameId) {
    BOOT_DEVICE &D = Inventory->Add(Kind, Path, u"HDD:SATA", 1, Key, Class);
    D.HiiHandle = kNames;
    D.NameId = NameId;
    return D;
  }
  void InstallInventory() { Inventory->Install(M); }

  // Ends the boot (the boot's tracked devices go with it) and starts the next with a new, empty
  // inventory and no disks.
  void NextBoot() {
    AbandonDeviceRun();
    ResetDeviceCategoryState();
    Reboot();
    Disks.clear();
    Inventory = std::make_unique<standin::StandInInventory>();
  }

  void Run(DEVICE_KIND Kind = DEVICE_KIND_UEFI, const BBS_TABLE_VIEW *Table = nullptr) {
    EnsureDeviceOptions(Inventory->Head(Kind), Kind, Table);
  }

  // Variables.
  static std::u16string OptionName(uint16_t Number) {
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "Boot%04X", Number);
    return emu::Widen(Buffer);
  }
  static std::u16string BackupName(uint16_t Number) {
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "Boot%08x", Number);
    return emu::Widen(Buffer);
  }
  void PutOption(uint16_t Number, const std::vector<uint8_t> &Bytes) {
    WriteVar(OptionName(Number), gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Bytes);
  }
  std::optional<std::vector<uint8_t>> Option(uint16_t Number) { return FindVar(OptionName(Number), gEfiGlobalVariableGuid); }
  void PutBootOrder(const std::vector<uint16_t> &Numbers) {
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List(Numbers));
  }
  std::vector<uint16_t> BootOrder() { return optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)); }
  void PutUefiList(const std::vector<uint16_t> &Entries) {
    listbytes::List L;
    L.Count = static_cast<uint16_t>(Entries.size());
    L.Entries = Entries;
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(L));
  }
  std::vector<uint16_t> UefiListEntries() {
    std::vector<uint8_t> B = ReadVar(u"ZQ_UefiBootOrder");
    std::vector<uint16_t> Out;
    if (B.size() != 104) return Out;
    const uint16_t Count = static_cast<uint16_t>(B[0] | (B[1] << 8));
    for (size_t i = 0; i < Count && i < 25; ++i) Out.push_back(listbytes::EntryAt(B, i));
    return Out;
  }

  // The device option the driver should create for a UEFI disk.
  static std::vector<uint8_t> DeviceOption(const std::u16string &Name, const Bytes &Path, uint32_t Tag) {
    return optbytes::Option(0, Name, Path, kMarker, Tag);
  }

  std::vector<uint16_t> TrackedNumbers(DEVICE_KIND Kind = DEVICE_KIND_UEFI) {
    std::vector<uint16_t> Out;
    BootDeviceWalker Walk(TrackedDevices(Kind));
    while (BOOT_DEVICE *D = Walk.Next()) Out.push_back(D->OptionNumber);
    return Out;
  }

  std::unique_ptr<standin::StandInInventory> Inventory;
  std::vector<std::unique_ptr<standin::StandInDisk>> Disks;
};

}  // namespace dopt
