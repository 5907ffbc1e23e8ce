// PI platform data from a machine file: the HOB list with its hand-off table, configuration
// tables, the two PCD protocols over per-boot values, device descriptions, and the messages for
// bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/devices.h"
#include "emulator/machine_file.h"
#include "emulator/pi_platform.h"
#include "interfaces/device_description.h"
#include "platform/guids.h"
#include "platform/uefi_hob.h"
#include "platform/uefi_pcd.h"

namespace {

// Feeds JSON machine files to the emulator and checks what comes out of them. The main test parses
// a file into a description, applies it to a machine, adds a disk and then starts a boot, because
// the boot is what publishes the data. It finds the results as a driver would, through the system
// table and the boot services. The other two tests stop after parsing and look at the error text
// or the description's fields.
const EFI_GUID kSpace = {0x63826333, 0xE603, 0x4B1C, {0x9E, 0xFA, 0x08, 0x18, 0x67, 0xC7, 0xE0, 0x17}};
// The machine file uses this GUID for a HOB and for a configuration table with different data, so
// mixing up the two would show.
const EFI_GUID kTable = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

// Walks the live table array and returns the matching pointer, or null if no entry has the GUID.
// The table carries no length, so the caller must know how much it may read.
void *Table(emu::Machine &M, const EFI_GUID &G) {
  EFI_SYSTEM_TABLE *St = M.SystemTable();
  for (UINTN i = 0; i < St->NumberOfTableEntries; ++i)
    if (St->ConfigurationTable[i].VendorGuid == G) return St->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// Returns the interface as a T, or null if the protocol is not installed. Nothing checks T against
// the GUID, so the caller has to pair them correctly.
template <typename T>
T *Protocol(emu::Machine &M, const EFI_GUID &G) {
  VOID *I = nullptr;
  return EFI_ERROR(M.BootServices()->LocateProtocol(&G, nullptr, &I)) ? nullptr : static_cast<T *>(I);
}

// The hex data may contain blanks, as in the first HOB. PCD token numbers are decimal and stand in
// quotes because JSON keys are strings.
const char *kMachine = R"({
  "platform": {
    "boot_mode": 4,
    "hobs": [{"guid": "4C19049F-4137-4DD3-9C10-8B97A83FFDFA", "data": "0400000064000000 0f00000000000000"},
             {"guid": "0A0B0C0D-1111-2222-3333-444444444444", "data": "010203"}],
    "config_tables": [{"guid": "0A0B0C0D-1111-2222-3333-444444444444", "data": "cafe"}],
    "pcd": {"tokens": {"64": true, "45": 3}, "spaces": {"63826333-E603-4B1C-9EFA-081867C7E017": {"2": true}}},
    "device_descriptions": {"ssd0": "Bay 1"}
  }
})";

TEST(PiPlatform, MachineFileSetsUpHobsTablesAndPcd) {
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(kMachine, &D, &Error)) << Error;
  emu::Machine M;
  emu::ApplyMachineDescription(D, M);
  emu::DiskDesc Disk;
  // The id matches the key under device_descriptions, which is how "Bay 1" ends up on this disk's
  // handle.
  Disk.Id = "ssd0";
  Disk.Blocks = 2048;
  M.Devices().AddDisk(Disk);
  M.BeginBoot();

  // The hand-off table comes first, names the end HOB, and carries the boot mode.
  auto *List = static_cast<uint8_t *>(Table(M, gEfiHobListGuid));
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List, M.Pi().HobList());
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  std::memcpy(&Phit, List, sizeof Phit);
  EXPECT_EQ(Phit.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Phit.BootMode, 4u);
  // The hand-off table stores the end as a plain 64-bit address, which has to be turned back into
  // a pointer.
  const uint8_t *End = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Phit.EfiEndOfHobList));
  // A GUID HOB has an 8-byte header and a 16-byte GUID before its data: 24 + 16 = 40 for the first
  // and 24 + 8 = 32 for the second. The end HOB thus starts at byte 128.
  EXPECT_EQ(End - List, 56 + 40 + 32);  // hand-off table, 16 data bytes, 3 data bytes padded to 8
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(End)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(M.Pi().GuidHobData(gEfiMemoryTypeInformationGuid),
            (std::vector<uint8_t>{4, 0, 0, 0, 100, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0}));
  // A HOB's length is a multiple of 8 and does not tell data from padding, so three bytes in the
  // file come back as eight.
  EXPECT_EQ(M.Pi().GuidHobData(kTable), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));

  auto *Data = static_cast<uint8_t *>(Table(M, kTable));
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data[0], 0xCA);
  EXPECT_EQ(Data[1], 0xFE);

  auto *Pi = Protocol<EFI_PCD_PROTOCOL>(M, gEfiPcdProtocolGuid);
  auto *Dxe = Protocol<PCD_PROTOCOL>(M, gPcdProtocolGuid);
  ASSERT_NE(Pi, nullptr);
  ASSERT_NE(Dxe, nullptr);
  EXPECT_TRUE(Pi->GetBool(&kSpace, 2));
  // Token 3 is not declared in this space; reading it gives false and no error.
  EXPECT_FALSE(Pi->GetBool(&kSpace, 3));
  EXPECT_TRUE(Dxe->GetBoolEx(&kSpace, 2));
  EXPECT_TRUE(Dxe->GetBool(64));
  EXPECT_EQ(Dxe->Get32(45), 3u);
  EXPECT_EQ(Dxe->Set32(45, 7), EFI_SUCCESS);
  EXPECT_EQ(Dxe->Get32(45), 7u);
  EXPECT_EQ(Dxe->SetBool(64, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Dxe->GetBool(64));
  EXPECT_EQ(Dxe->Set32(46, 1), EFI_NOT_FOUND);  // undeclared tokens cannot be set
  // Set through one protocol and read through the other: both work on the same values.
  EXPECT_EQ(Pi->SetBool(&kSpace, 2, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Dxe->GetBoolEx(&kSpace, 2));

  VOID *Text = nullptr;
  ASSERT_EQ(M.BootServices()->HandleProtocol(M.Devices().Handle("ssd0"), &gDeviceDescriptionProtocolGuid, &Text),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(Text)), u"Bay 1");
  M.EndBoot();

  // Values set in a boot are gone in the next.
  M.BeginBoot();
  // The protocol is looked up again because the earlier pointer belongs to the boot that ended.
  // Token 45 is back from 7 to 3, and token 64 from false to true.
  Dxe = Protocol<PCD_PROTOCOL>(M, gPcdProtocolGuid);
  EXPECT_EQ(Dxe->Get32(45), 3u);
  EXPECT_TRUE(Dxe->GetBool(64));
  M.EndBoot();
}

TEST(PiPlatform, BadInputIsNamedByPath) {
  struct Case {
    const char *Text;
    const char *Message;
  };
  // A message starts with the path of the offending key, with array positions in brackets. The
  // whole text is compared, so a change of wording in the parser has to be made here too.
  const Case Cases[] = {
      {R"({"platform": {"boot_mode": -1}})", "platform.boot_mode: expected a 32-bit unsigned integer"},
      {R"({"platform": {"hobs": [{"guid": "nope", "data": ""}]}})",
       "platform.hobs[0].guid: expected a GUID (8-4-4-4-12 hex)"},
      {R"({"platform": {"config_tables": [{"guid": "0A0B0C0D-1111-2222-3333-444444444444", "data": "abc"}]}})",
       "platform.config_tables[0].data: odd number of hex digits"},
      {R"({"platform": {"pcd": {"tokens": {"x1": true}}}})", "platform.pcd.tokens.x1: token \"x1\" is not a decimal number"},
      {R"({"platform": {"pcd": {"tokens": {"1": "yes"}}}})",
       "platform.pcd.tokens.1: expected true, false or a non-negative integer"},
      {R"({"platform": {"pcd": {"spaces": {"bad": {}}}}})", "platform.pcd.spaces.bad: key is not a GUID"},
      {R"({"platform": {"pcd": {"values": {}}}})", "platform.pcd.values: unknown key; allowed here: spaces, tokens"},
      {R"({"platform": {"disks": [{"id": "d", "disk_info": "floppy"}]}})",
       "platform.disks[0].disk_info: \"floppy\" is not one of ide, ahci, scsi, usb, nvme, none"},
  };
  for (const Case &C : Cases) {
    // The description and the error are new for each case, so nothing left by one can satisfy the
    // next.
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(C.Text, &D, &Error)) << C.Text;
    EXPECT_EQ(Error, C.Message);
  }
}

TEST(PiPlatform, DiskIdentityKeysReachTheDescription) {
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(R"({"platform": {
      "disks": [{"id": "sas0", "disk_info": "scsi", "vendor": "ZQ", "product": "Array"},
                {"id": "ns1", "bus": "nvme", "controller_name": "SN-MODEL"}],
      "nvme_driver": {"component_name2": false}}})",
                                          &D, &Error))
      << Error;
  // The key is checked with count() first because operator[] would quietly add an empty entry for
  // a missing disk.
  ASSERT_EQ(D.Pi.Disks.count("sas0"), 1u);
  EXPECT_EQ(D.Pi.Disks["sas0"].Kind, "scsi");
  EXPECT_EQ(D.Pi.Disks["sas0"].Vendor, "ZQ");
  EXPECT_EQ(D.Pi.Disks["sas0"].Product, "Array");
  EXPECT_EQ(D.Pi.Disks["ns1"].ControllerName, u"SN-MODEL");
  EXPECT_FALSE(D.Pi.NvmeDriver.ComponentName2);
  // The file sets just component_name2, so the other switch must keep its default of true.
  EXPECT_TRUE(D.Pi.NvmeDriver.ComponentName);
}

}  // namespace
