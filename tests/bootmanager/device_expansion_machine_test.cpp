// Expansion and loading on the emulated machine's own devices: real GPT and MBR partition tables,
// their partition handles and file systems.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "emulator/devices.h"
#include "platform/memory.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/pe_images.h"

namespace {

using dpb::Bytes;

// Unique GUID of the system partition. The disk's table and the option node both take it from
// here, which is what lets the short form find the partition.
constexpr EFI_GUID kEspGuid = {0x6E1D5C2A, 0x0B7F, 0x4C11, {0x9A, 0x33, 0x51, 0x0C, 0x7E, 0x24, 0x88, 0x19}};

class MachineExpansionTest : public EmulatorTest {
 protected:
  // The data partition goes first, so the system partition becomes number 2 and is addressed as
  // "ssd0.2". It is the one with a file system.
  void AddSataDisk() {
    emu::DiskDesc D;
    D.Id = "ssd0";
    D.Bus = emu::DiskBus::Sata;
    D.Port = 1;
    D.Scheme = emu::PartitionScheme::Gpt;
    emu::PartitionDesc Data;
    Data.Blocks = 2048;
    D.Partitions.push_back(Data);
    emu::PartitionDesc Esp;
    Esp.Blocks = 4096;
    Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
    Esp.UniqueGuid = kEspGuid;
    Esp.FileSystem.emplace().AddFile("\\EFI\\OS\\LOADER.EFI", peimg::Build({.Size = 1500}));
    D.Partitions.push_back(Esp);
    M.Devices().AddDisk(D);
  }
  // Machine sets the machine type in the default file's header and so decides whether the stick is
  // bootable: 0x8664 is accepted, 0x014C refused.
  void AddUsbStick(uint16_t Machine) {
    emu::DiskDesc D;
    D.Id = "stick";
    D.Bus = emu::DiskBus::Usb;
    D.Usb.Port = 3;
    D.Usb.Serial = u"ZQSTICK0042";
    D.Removable = true;
    D.Scheme = emu::PartitionScheme::Mbr;
    D.MbrSignature = 0x0BADCAFE;
    emu::PartitionDesc P;
    P.Blocks = 4096;
    P.MbrType = 0x0C;
    P.FileSystem.emplace().AddFile("\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({.Machine = Machine}));
    D.Partitions.push_back(P);
    M.Devices().AddDisk(D);
  }

  // The option is copied into pool memory because ResolveLoadOptionFile takes over the path and
  // may free or replace it. Used stays empty when the path was dropped.
  VOID *Resolve(const Bytes &Option, Bytes *Used, UINTN *Size) {
    EFI_DEVICE_PATH_PROTOCOL *P = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Option.size(), Option.data()));
    VOID *Image = ResolveLoadOptionFile(&P, Size);
    *Used = Bytes();
    if (P != nullptr) {
      const UINT8 *B = reinterpret_cast<const UINT8 *>(P);
      Used->assign(B, B + DevicePathSize(P));
    }
    FreePool(P);
    return Image;
  }

  // The GPT hard-drive node of the ESP as a short-form option would carry it, with another
  // partition number than the disk's table gives.
  static Bytes ShortEspNode() {
    // A GPT signature is the 16 bytes of the GUID as they lie in memory, so the structure is
    // copied as it stands.
    Bytes Guid(reinterpret_cast<const uint8_t *>(&kEspGuid), reinterpret_cast<const uint8_t *>(&kEspGuid) + 16);
    return dpb::Hd(7, Guid, 0x02, 0x02);
  }
};

// The node says partition 7 while the table says 2, so the match has to rest on the GUID.
TEST_F(MachineExpansionTest, GptShortFormOptionOnARealPartitionTableCachedAcrossBoots) {
  AddSataDisk();
  M.Devices().Install();
  const Bytes Esp = M.Devices().DevicePath("ssd0.2");
  ASSERT_FALSE(Esp.empty());
  const Bytes Option = dpb::Path({ShortEspNode(), dpb::File(u"\\EFI\\OS\\LOADER.EFI")});

  // The first round has no stored path and scans the partitions, which fills the variable. The
  // second starts after Reboot with the variable in place and must give the same image and path.
  for (int Boot = 0; Boot < 2; ++Boot) {
    SCOPED_TRACE(Boot == 0 ? "scan" : "cache hit");
    Bytes Used;
    UINTN Size = 0;
    VOID *Image = Resolve(Option, &Used, &Size);
    ASSERT_NE(Image, nullptr);
    EXPECT_EQ(Size, 1500u);
    EXPECT_EQ(Used, dpb::Path({dpb::Body(Esp), dpb::File(u"\\EFI\\OS\\LOADER.EFI")}));
    FreePool(Image);
    EXPECT_EQ(ReadVar(HDDP_VARIABLE_NAME, gHddpVariableGuid), Esp);
    EXPECT_EQ(M.Devices().OpenFiles(), 0u);
    Reboot();
  }
}

TEST_F(MachineExpansionTest, UsbStickDefaultFileThroughAUsbClassOption) {
  AddUsbStick(0x8664);
  M.Devices().Install();
  Bytes Used;
  UINTN Size = 0;
  // The all-ones values are the wildcards of a USB class node, so the option accepts whichever USB
  // device is present and the stick's default file is used.
  VOID *Image = Resolve(dpb::Path({dpb::UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF)}), &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Used, dpb::Path({dpb::Body(M.Devices().DevicePath("stick.1")), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  FreePool(Image);
}

// Finding the partition and loading from it are separate steps: the first succeeds here and the
// second fails.
TEST_F(MachineExpansionTest, MbrShortFormAndIa32DefaultFile) {
  AddUsbStick(0x014C);
  M.Devices().Install();
  // The MBR signature finds the partition, but its default file is an IA-32 image.
  Bytes Used = {1};
  UINTN Size = 0;
  // The option says partition 4 and the stick has one partition; the disk signature is what
  // matches.
  EXPECT_EQ(Resolve(dpb::Path({dpb::HdMbr(4, 0x0BADCAFE)}), &Used, &Size), nullptr);
  EXPECT_TRUE(Used.empty());
  // The expanded path is stored although no image could be loaded, since the partition itself was
  // found.
  EXPECT_EQ(ReadVar(HDDP_VARIABLE_NAME, gHddpVariableGuid), M.Devices().DevicePath("stick.1"));
}

}  // namespace
