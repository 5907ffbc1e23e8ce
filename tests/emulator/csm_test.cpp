// The emulated CSM: its machine-file keys, the BBS table in low memory, CheckPciRom, the recorded
// LegacyBoot, and El Torito media.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/csm.h"
#include "emulator/machine_file.h"
#include "platform/guids.h"
#include "platform/services.h"

namespace {

// Two of the eight BBS slots are described, 1 and 4, so the tests can tell described entries from
// gaps. Entry 4 leaves out its priority and gives its description as a raw segment:offset pair, to
// exercise the defaults and the address form.
const char *kMachine = R"({
  "platform": {
    "pci": [{"id": "lan", "device": 25, "class": [2, 0, 0]}],
    "disks": [{"id": "cd0", "port": 1, "cdrom": true, "blocks": 64}],
    "csm": {
      "bbs": [{"index": 1, "priority": 3, "bus": 0, "device": 31, "function": 2, "class": 1, "subclass": 6,
               "device_type": 2, "status": 258, "manufacturer": "ZQ", "description": "SSD",
               "ibv1": 16, "ibv2": 65535},
              {"index": 4, "device_type": 3, "description_addr": "FFFF:FFF0"}],
      "count": 8,
      "pci_roms": ["lan"],
      "legacy_boot_status": "Device Error",
      "low_memory": [{"addr": "F000:0010", "hex": "5a51"}]
    },
    "el_torito": [{"disk": "cd0", "catalog_lba": 20}]
  }
})";

// Reads byte by byte because table entries are 69 bytes long, so a field can fall on an odd
// address. Bytes 02 01 give 0x0102, which is 258.
uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

}  // namespace

TEST(CsmMachineFile, DescribesTheTableAndTheMedia) {
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(kMachine, &D, &Error)) << Error;
  EXPECT_TRUE(D.Csm.Present);
  ASSERT_EQ(D.Csm.Bbs.size(), 2u);
  EXPECT_EQ(D.Csm.Bbs[0].Priority, 3);
  EXPECT_EQ(D.Csm.Bbs[0].Status, 258);
  // The pair is kept packed, segment in the upper 16 bits and offset in the lower, and is not
  // turned into a linear address.
  EXPECT_EQ(D.Csm.Bbs[1].DescriptionAddress, 0xFFFFFFF0u);
  // A described entry without a priority key is unprioritized. A slot that is not described at all
  // gets BBS_IGNORE_ENTRY instead, as checked further down.
  EXPECT_EQ(D.Csm.Bbs[1].Priority, BBS_UNPRIORITIZED_ENTRY);
  EXPECT_EQ(D.Csm.LegacyBootStatus, EFI_DEVICE_ERROR);

  // The description must be applied before BeginBoot(), and InitializeLibrary() must have the
  // system table before the protocol lookup below.
  emu::Machine M;
  emu::ApplyMachineDescription(D, M);
  M.BeginBoot();
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());

  EFI_LEGACY_BIOS_PROTOCOL *Bios = LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
  ASSERT_NE(Bios, nullptr);
  // HddCount starts at 9 so that the 0 expected later can only come from the call.
  UINT16 HddCount = 9, Count = 0;
  HDD_INFO *Hdd = nullptr;
  BBS_TABLE *Table = nullptr;
  ASSERT_EQ(Bios->GetBbsInfo(Bios, &HddCount, &Hdd, &Count, &Table), EFI_SUCCESS);
  EXPECT_EQ(Count, 8);
  EXPECT_EQ(HddCount, 0);
  // The table lives in the low-memory image, at the place the drivers see.
  const uint8_t *Low = M.Csm().LowMemory();
  // The returned pointer has to point into the image itself, not at a copy. The write through
  // Table[4] further down relies on this.
  ASSERT_EQ(reinterpret_cast<const uint8_t *>(Table), Low + emu::kCsmBbsTableLinear);
  // An entry takes 69 bytes, so index 1 starts at byte 69. Literal offsets check the layout
  // without leaning on the struct declaration.
  const uint8_t *E1 = Low + emu::kCsmBbsTableLinear + 69;
  EXPECT_EQ(Le16(E1 + 0), 3);       // priority
  EXPECT_EQ(E1[6], 31);             // device
  EXPECT_EQ(E1[14], 1);             // class
  EXPECT_EQ(Le16(E1 + 20), 2);      // device type
  EXPECT_EQ(Le16(E1 + 22), 258);    // status
  EXPECT_EQ(E1[61], 16);            // IBV1
  // Far pointers store the offset first and the segment two bytes later. The linear address is
  // segment * 16 + offset, so F000:0010 would be 0xF0010.
  const uint32_t Mfg = Le16(E1 + 18) * 16u + Le16(E1 + 16);
  const uint32_t Desc = Le16(E1 + 30) * 16u + Le16(E1 + 28);
  EXPECT_STREQ(reinterpret_cast<const char *>(Low + Mfg), "ZQ");
  EXPECT_STREQ(reinterpret_cast<const char *>(Low + Desc), "SSD");
  // Index 4 starts at 4 * 69 = 276. An address given in the machine file is stored as written,
  // segment FFFF and offset FFF0.
  const uint8_t *E4 = Low + emu::kCsmBbsTableLinear + 4 * 69;
  EXPECT_EQ(Le16(E4 + 30), 0xFFFF);
  EXPECT_EQ(Le16(E4 + 28), 0xFFF0);
  EXPECT_EQ(Le16(Low + emu::kCsmBbsTableLinear + 2 * 69), BBS_IGNORE_ENTRY);  // not described
  EXPECT_EQ(Low[0xF0010], 0x5A);

  // CheckPciRom answers for the named function only.
  VOID *Rom = nullptr;
  // Flags starts at a value the call should not return, so the check for 2 proves it was written.
  UINTN RomSize = 0, Flags = 9;
  EXPECT_EQ(Bios->CheckPciRom(Bios, M.Devices().Handle("lan"), &Rom, &RomSize, &Flags), EFI_SUCCESS);
  EXPECT_EQ(Flags, 2u);
  EXPECT_EQ(static_cast<const uint8_t *>(Rom)[0], 0x55);
  EXPECT_EQ(Bios->CheckPciRom(Bios, M.Devices().Handle("ahci0"), &Rom, &RomSize, &Flags), EFI_UNSUPPORTED);

  // LegacyBoot records the path, the data and the priorities of the moment.
  Table[4].BootPriority = 0;
  // A BBS node of 9 bytes (4 header, 2 device type, 2 status, 1 for an empty string's terminator)
  // is followed by the 4-byte end node. The recorded path must hold all 13 bytes, end node
  // included.
  uint8_t Path[] = {0x05, 0x01, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  uint8_t Data[] = {0x04, 0x00};
  // The status comes from legacy_boot_status in the machine file. The call is recorded even though
  // it reports a failure.
  EXPECT_EQ(Bios->LegacyBoot(Bios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Path), sizeof(Data), Data), EFI_DEVICE_ERROR);
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  EXPECT_EQ(M.Csm().BootCalls()[0].Path, std::vector<uint8_t>(Path, Path + sizeof(Path)));
  EXPECT_EQ(M.Csm().BootCalls()[0].Data, std::vector<uint8_t>(Data, Data + 2));
  // One value per slot, eight in all: slot 1 keeps 3 from the machine file, slot 4 has the 0 just
  // written, and the undescribed slots hold 0xFFFF.
  EXPECT_EQ(M.Csm().BootCalls()[0].Priorities,
            (std::vector<uint16_t>{0xFFFF, 3, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF}));

  // The El Torito content is on the disc: boot record at 17 pointing at the catalog at 20.
  std::vector<uint8_t> Boot = M.Devices().ReadDisk("cd0", 17, 1);
  ASSERT_EQ(Boot.size(), 2048u);
  EXPECT_EQ(std::memcmp(&Boot[1], "CD001", 5), 0);
  EXPECT_EQ(std::memcmp(&Boot[7], "EL TORITO SPECIFICATION", 23), 0);
  // The catalog pointer is a little-endian 32-bit field at offset 71. Checking the low byte is
  // enough for 20.
  EXPECT_EQ(Boot[71], 20);
  std::vector<uint8_t> Catalog = M.Devices().ReadDisk("cd0", 20, 1);
  EXPECT_EQ(Catalog[0], 1);
  EXPECT_EQ(Catalog[30], 0x55);
  EXPECT_EQ(Catalog[31], 0xAA);
  EXPECT_EQ(Catalog[32], 0x88);
  // The 16 words of the validation entry must add up to zero modulo 65536, which is why each step
  // is cut back to 16 bits. If only the words 0x0001 and 0xAA55 were set, the checksum word would
  // be 0x55AA.
  uint16_t Sum = 0;
  for (size_t i = 0; i < 32; i += 2) Sum = static_cast<uint16_t>(Sum + Le16(&Catalog[i]));
  EXPECT_EQ(Sum, 0) << "validation entry checksum";

  // The image is laid out afresh every boot.
  M.EndBoot();
  M.BeginBoot();
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  // The 0 written into slot 4 during the first boot must be gone. LowMemory() is called again so
  // the check does not depend on the image keeping its address.
  EXPECT_EQ(Le16(M.Csm().LowMemory() + emu::kCsmBbsTableLinear + 4 * 69), BBS_UNPRIORITIZED_ENTRY);
  M.EndBoot();
}

TEST(CsmMachineFile, WithoutCsmThereIsNoProtocolAndNoLowMemory) {
  emu::Machine M;
  M.BeginBoot();
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  EXPECT_EQ(LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid), nullptr);
  // Both outputs start non-zero to prove that the failing call clears them.
  VOID *Base = reinterpret_cast<VOID *>(1);
  UINTN Size = 1;
  EXPECT_EQ(emu::EmulatedGetLegacyMemory(&Base, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Base, nullptr);
  EXPECT_EQ(Size, 0u);
  M.EndBoot();
}

TEST(CsmMachineFile, BadInputIsReportedWithItsPath) {
  struct Case {
    const char *Platform;
    const char *Error;
  };
  // Messages are compared whole, so adding an allowed bbs key means updating the list in the
  // "colour" case. In the low_memory case FFFF:000F is linear 0xFFFFF, the last byte of the first
  // 1 MiB, so the second of the two bytes falls outside.
  const Case Cases[] = {
      {R"({"csm": {"bbs": [{"priority": 1}]}})", "platform.csm.bbs[0].index: required"},
      {R"({"csm": {"bbs": [{"index": 1}, {"index": 1}]}})", "platform.csm.bbs[1].index: index 1 used twice"},
      {R"({"csm": {"bbs": [{"index": 1, "colour": 2}]}})", "platform.csm.bbs[0].colour: unknown key; allowed here: bus, class, description, description_addr, device, "
       "device_type, function, ibv1, ibv2, index, manufacturer, manufacturer_addr, priority, status, subclass"},
      {R"({"csm": {"bbs": [{"index": 1, "description_addr": "F000-0000"}]}})",
       "platform.csm.bbs[0].description_addr: expected SSSS:OOOO in hexadecimal, got \"F000-0000\""},
      {R"({"csm": {"bbs": [{"index": 1, "class": 256}]}})", "platform.csm.bbs[0].class: 256 is above 255"},
      {R"({"csm": {"legacy_boot_status": "Fine"}})",
       "platform.csm.legacy_boot_status: unknown status \"Fine\" (a UEFI status name such as \"Not Found\")"},
      {R"({"csm": {"low_memory": [{"addr": "FFFF:000F", "hex": "0102"}]}})",
       "platform.csm.low_memory[0]: bytes beyond the first 1 MiB"},
      {R"({"el_torito": [{"disk": "cd9"}]})", "platform.el_torito[0].disk: no disk \"cd9\" is described"},
  };
  for (const Case &C : Cases) {
    emu::MachineDescription D;
    std::string Error;
    // Each case holds only the value of "platform"; the outer object is wrapped around it here.
    EXPECT_FALSE(emu::ParseMachineDescription(std::string(R"({"platform": )") + C.Platform + "}", &D, &Error))
        << C.Platform;
    EXPECT_EQ(Error, C.Error);
  }
}
