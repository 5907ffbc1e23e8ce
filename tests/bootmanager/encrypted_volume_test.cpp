// Disks with an encrypted volume: the boot-sector test, the MBR walk, the match of the option's
// disk, and the boot-mode switch and USB connection around the start of such a disk's loader.
#include "tests/bootmanager/boot_option_fixture.h"

#include "bootmanager/cmos.h"
#include "bootmanager/encrypted_volume.h"
#include "emulator/pi_platform.h"

namespace {

// A boot sector with the encrypted-volume signature (everything else zero).
std::vector<uint8_t> EncryptedSector() {
  // The zeros matter: the signature test also wants byte 14, byte 20, the word at 0x16 and the
  // dword at 0x20 to be 0.
  std::vector<uint8_t> S(512, 0);
  const char *Id = "-FVE-FS-";
  // The OEM id field is eight bytes at offset 3, so the string goes in without its NUL.
  std::memcpy(S.data() + 3, Id, 8);
  S[510] = 0x55;
  S[511] = 0xAA;
  return S;
}

// An MBR with four entries starting at the given blocks (0: unused entry).
std::vector<uint8_t> Mbr(std::initializer_list<uint32_t> Starts, std::vector<uint8_t> Base = std::vector<uint8_t>(512, 0)) {
  // Base is a copy, so a caller can lay a partition table over an encrypted sector and get both in
  // block 0. Four starts at most: a fifth entry would begin at 0x1BE + 64 = 0x1FE, on top of the
  // 55 AA mark.
  size_t i = 0;
  for (uint32_t Start : Starts) {
    uint8_t *E = Base.data() + 0x1BE + 16 * i++;
    // Type 0 marks an entry as unused. Only the type and the start block are written; the sector
    // count stays as Base has it.
    E[4] = Start != 0 ? 0x07 : 0;
    // The start block is stored low byte first, so 200 becomes C8 00 00 00.
    for (int b = 0; b < 4; ++b) E[8 + b] = static_cast<uint8_t>(Start >> (8 * b));
  }
  Base[510] = 0x55;
  Base[511] = 0xAA;
  return Base;
}

class EncryptedVolumeTest : public BootOptionTest {
 protected:
  // A raw SATA disk on port 2 holding the given blocks; returns its block I/O.
  EFI_BLOCK_IO_PROTOCOL *RawDisk(const std::string &Id, const std::vector<emu::RawBytes> &Raw, bool Removable = false) {
    emu::DiskDesc D;
    D.Id = Id;
    // Disks_ counts the disks made in one test, so the first gets port 2, the next port 3, and no
    // two share a device path.
    D.Port = static_cast<uint16_t>(2 + Disks_++);
    // With 2048 blocks, a partition entry that starts at block 100000 points beyond the medium.
    D.Blocks = 2048;
    D.Removable = Removable;
    D.Raw = Raw;
    M.Devices().AddDisk(D);
    // Install has to follow AddDisk, because the handle looked up next exists only once the new
    // disk is installed.
    M.Devices().Install();
    VOID *I = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(M.Devices().Handle(Id), &gEfiBlockIoProtocolGuid, &I), EFI_SUCCESS);
    return static_cast<EFI_BLOCK_IO_PROTOCOL *>(I);
  }
  int Disks_ = 0;
};

TEST_F(EncryptedVolumeTest, SectorSignatureNeedsEveryFieldItChecks) {
  EXPECT_TRUE(IsEncryptedVolumeSector(EncryptedSector().data(), 512));
  struct Case {
    const char *Name;
    size_t At;
    uint8_t Value;
  };
  // Offsets 0x17 and 0x23 are the highest bytes of their word and dword, so a test that read just
  // the low byte would wrongly accept these sectors.
  const Case Cases[] = {{"other OEM id", 5, 'X'}, {"byte 14 set", 14, 1}, {"byte 20 set", 20, 1},
                        {"word at 0x16 set", 0x17, 1}, {"dword at 0x20 set", 0x23, 1}};
  for (const Case &C : Cases) {
    std::vector<uint8_t> S = EncryptedSector();
    S[C.At] = C.Value;
    EXPECT_FALSE(IsEncryptedVolumeSector(S.data(), S.size())) << C.Name;
  }
  // All fields are right, but with 511 bytes the final 0xAA lies outside the buffer, so the length
  // must be checked first.
  EXPECT_FALSE(IsEncryptedVolumeSector(EncryptedSector().data(), 511)) << "short buffer";
}

// The overlay row works because the signature fields end at 0x23, far below the table at 0x1BE. In
// the last row all entries are zero, which leaves block 0 as the only place to find the volume.
TEST_F(EncryptedVolumeTest, DiskIsTestedAtEachPartitionStartAndAtBlockZero) {
  struct Case {
    const char *Name;
    std::vector<emu::RawBytes> Raw;
    bool Expected;
  };
  const Case Cases[] = {
      {"second partition encrypted", {{0, Mbr({100, 200, 0, 0})}, {200, EncryptedSector()}}, true},
      {"four partitions, none encrypted, encrypted block 0 tested once more",
       {{0, Mbr({100, 200, 300, 400}, EncryptedSector())}}, true},
      {"nothing encrypted", {{0, Mbr({100, 200, 300, 400})}}, false},
      {"an entry beyond the medium is not read", {{0, Mbr({100000, 0, 0, 0})}}, false},
      {"partitionless encrypted volume", {{0, EncryptedSector()}}, true},
  };
  int N = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The disks pile up on one machine, so N gives each its own id, raw0 to raw4.
    EXPECT_EQ(DiskHasEncryptedVolume(RawDisk("raw" + std::to_string(N++), C.Raw)) != FALSE, C.Expected);
  }
  EXPECT_FALSE(DiskHasEncryptedVolume(nullptr));
}

TEST_F(EncryptedVolumeTest, OptionMatchesItsOwnFixedDiskOnly) {
  RawDisk("enc", {{0, Mbr({64, 0, 0, 0})}, {64, EncryptedSector()}});
  // Block 0 holds a valid signature, so only the removable flag can rule this disk out.
  RawDisk("removable", {{0, EncryptedSector()}}, /* Removable */ true);
  const dpb::Bytes Enc = M.Devices().DevicePath("enc");
  const dpb::Bytes Rem = M.Devices().DevicePath("removable");
  struct Case {
    const char *Name;
    dpb::Bytes Path;
    bool Expected;
  };
  // A BBS node with device type 2 (hard disk), status 0 and the text "H". It has no end node; the
  // disk path appended in the last case supplies one and names the disk.
  const dpb::Bytes Bbs = dpb::Node(0x05, 0x01, {0x02, 0x00, 0x00, 0x00, 'H', 0});
  const Case Cases[] = {
      {"file on the encrypted disk", dpb::Path({dpb::Body(Enc), dpb::File(u"\\EFI\\A.EFI")}), true},
      {"file on the plain ESP disk", LoaderPath(), false},
      {"removable disk", dpb::Path({dpb::Body(Rem), dpb::File(u"\\EFI\\A.EFI")}), false},
      {"legacy option naming the encrypted disk", dpb::Cat({Bbs, Enc}), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row stores its path under the same number, replacing the one before.
    PutOption(8, u"Option", C.Path);
    BOOT_LOAD_OPTION O = Load(8);
    EXPECT_EQ(HasEncryptedVolume(&O) != FALSE, C.Expected);
    ReleaseLoadOption(&O);
  }
}

TEST_F(EncryptedVolumeTest, BootModeIsSwitchedAroundTheStartAndUsbHostsConnectedInAFastBoot) {
  // An MBR disk whose first partition holds the loader and whose second is an encrypted volume.
  emu::DiskDesc D;
  D.Id = "bitlocked";
  D.Port = 3;
  D.Scheme = emu::PartitionScheme::Mbr;
  // The option boots from the first partition while the encrypted volume is the second one, so the
  // match must cover the whole disk and not just the loader's partition.
  emu::PartitionDesc Loader;
  Loader.Blocks = 4096;
  Loader.FileSystem.emplace().AddFile("\\EFI\\ZQ\\loader.efi", emu::HostImageFileBytes("Loader"));
  emu::PartitionDesc Volume;
  Volume.Blocks = 4096;
  Volume.Raw = {{0, EncryptedSector()}};
  D.Partitions = {Loader, Volume};
  M.Devices().AddDisk(D);
  // A USB key that appears only when its host controller is connected.
  emu::DiskDesc Key;
  Key.Id = "usbkey";
  Key.Bus = emu::DiskBus::Usb;
  Key.Removable = true;
  Key.Blocks = 1024;
  Key.ConnectToAppear = true;
  M.Devices().AddDisk(Key);

  struct Case {
    const char *Name;
    uint8_t FactoryByte19;
    bool Token45;
    bool FastBoot;  // CMOS 0xEB bit 0 set, no full-boot marker
    size_t Sets;    // SetBootMode calls
    bool UsbConnected;
  };
  // Switching the mode needs both the factory byte and the token; two sets mean one before the
  // start and one after it. The last row shows that a fast boot connects the USB hosts even with
  // the handling off.
  const Case Cases[] = {
      {"handling enabled, full boot", 1, true, false, 2, false},
      {"handling enabled, fast boot", 1, true, true, 2, true},
      {"factory flag off", 0, true, false, 0, false},
      {"token off, fast boot", 1, false, true, 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Twenty bytes is the shortest variable that still has a byte 19.
    std::vector<uint8_t> Flags(20, 0);
    Flags[19] = C.FactoryByte19;
    WriteVar(u"FactoryConfigFlags", gFactoryVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Flags);
    M.Pi().Description().Pcd.Tokens[PCD_TOKEN_ENCRYPTED_VOLUME_BOOT] = C.Token45 ? 1 : 0;
    // An earlier round may have left this token at 1, which would hide whether the present one set
    // it.
    M.Pi().Description().Pcd.Tokens[PCD_TOKEN_USB_HOSTS_CONNECTED] = 0;
    M.CmosBanks().Upper[CMOS_FAST_BOOT_FLAGS] = C.FastBoot ? CMOS_FAST_BOOT_ARMED : 0;
    // The third row expects the key to be absent although the second made it appear, so every
    // round has to start from a fresh boot with its settings already written.
    Reboot();
    Seen = LoaderView{};
    // 7 is an easily recognised starting mode, so the checks below can tell a restored mode from a
    // leftover one.
    EncryptedBootMode Mode(/* InitialMode */ 7);
    ASSERT_EQ(Mode.Install(gBS), EFI_SUCCESS);
    ModeDuringStart = &Mode;
    PutOption(3, u"Loader", dpb::Path({dpb::Body(M.Devices().DevicePath("bitlocked.1")),
                                       dpb::File(u"\\EFI\\ZQ\\loader.efi")}));
    PutOrder({3});

    EXPECT_EQ(Boot(Load(3)), EFI_SUCCESS);
    EXPECT_EQ(Seen.Starts, 1);
    EXPECT_EQ(Mode.SetCalls(), C.Sets);
    if (C.Sets == 2) {
      // The old mode is read once, before the first set. SetValue counts from 0, so SetValue(1) is
      // the second call, the one after the loader returns.
      EXPECT_EQ(Mode.GetCalls(), 1u);
      EXPECT_EQ(Seen.EncryptedBootMode, ENCRYPTED_BOOT_MODE_ENCRYPTED_VOLUME);
      EXPECT_EQ(Mode.SetValue(1), 7u) << "the kept mode is put back";
    }
    // Holds for every row: the mode was either put back or never touched.
    EXPECT_EQ(Mode.Mode(), 7u);
    EXPECT_EQ(M.Pi().Pcd().Tokens[PCD_TOKEN_USB_HOSTS_CONNECTED], C.UsbConnected ? 1u : 0u);
    EXPECT_EQ(M.Devices().Present("usbkey"), C.UsbConnected);
    // Mode is local to the loop body, so the fixture's pointer to it is cleared before it goes
    // away.
    ModeDuringStart = nullptr;
    Mode.Uninstall(gBS);
  }
}

}  // namespace
