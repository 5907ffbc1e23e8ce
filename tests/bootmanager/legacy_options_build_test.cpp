// Legacy options from BBS entries: the bounded string reader, descriptions, device paths, and the
// El Torito check of CD-ROM media.
#include <map>
#include <optional>

#include "tests/bootmanager/legacy_support.h"

namespace {

// Runs the reader and checks on every call, failing ones included, that the text is terminated and
// that the length agrees with it. The 128-byte buffer leaves the 60-character limit as the only
// thing that cuts a string.
std::string Read(UINT16 Segment, UINT16 Offset, EFI_STATUS *Status, UINTN MaxChars = 60) {
  CHAR8 Out[128];
  // 99 is a marker: a reader that forgot to set the length on an error path would fail the
  // comparison with strlen.
  UINTN Length = 99;
  *Status = ReadLegacyAsciiString(Segment, Offset, MaxChars, Out, sizeof(Out), &Length);
  EXPECT_EQ(std::strlen(Out), Length);
  return std::string(Out, Length);
}

}  // namespace

// ---- The string reader ---------------------------------------------------------------------

TEST_F(LegacyTest, StringReaderNeverLeavesLowMemory) {
  // Low memory belongs to the CSM, so it must be installed before the strings can be placed.
  Install();
  uint8_t *Low = M.Csm().LowMemory();
  // Addresses are segment * 16 + offset, so E000:0100 is 0xE0100. Six bytes take the NUL along.
  std::memcpy(Low + 0xE0100, "Hello", 6);
  std::memset(Low + 0xE0200, 'B', 80);          // no NUL within 60 characters
  // 0xFFFF6 + 10 is exactly 0x100000, the end of the first megabyte.
  std::memset(Low + 0xFFFF6, 'A', 10);          // runs into the end of the region without a NUL

  EFI_STATUS S;
  EXPECT_EQ(Read(0xE000, 0x0100, &S), "Hello");
  EXPECT_EQ(S, EFI_SUCCESS);
  // Cutting at the limit is not an error: 80 characters are there, 60 come back, and the status is
  // still success.
  EXPECT_EQ(Read(0xE000, 0x0200, &S), std::string(60, 'B'));
  EXPECT_EQ(S, EFI_SUCCESS);
  EXPECT_EQ(Read(0xF000, 0xFFF6, &S), std::string(10, 'A'));  // the image is exactly 1 MiB: ASan guards the end
  EXPECT_EQ(S, EFI_SUCCESS);
  EXPECT_EQ(Read(0xFFFF, 0xFFF0, &S), "");                   // 0x10FFE0: beyond the region
  EXPECT_EQ(S, EFI_INVALID_PARAMETER);
  // A 0000:0000 pointer means that the entry has no string. Its own status lets the description
  // code tell an absent string from a bad address.
  EXPECT_EQ(Read(0x0000, 0x0000, &S), "");
  EXPECT_EQ(S, EFI_NOT_FOUND);
}

// Install is not called, so there is no CSM and nothing to read from. The same address gives a
// string in the test above.
TEST_F(LegacyTest, StringReaderWithoutCsmHasNoRegion) {
  EFI_STATUS S;
  EXPECT_EQ(Read(0xE000, 0x0100, &S), "");
  EXPECT_EQ(S, EFI_UNSUPPORTED);
}

// ---- Descriptions --------------------------------------------------------------------------

TEST_F(LegacyTest, DescriptionFromManufacturerAndDescriptionStrings) {
  struct Case {
    const char *Name;
    std::optional<std::string> Manufacturer, Description;
    uint16_t DeviceType;
    // Replaces the address that the description string would get, with the segment in the high
    // word: 0xFFFFFFF0 is FFFF:FFF0, or 0x10FFE0, past the first megabyte.
    std::optional<uint32_t> DescriptionAddress;
    std::u16string Expected;
    EFI_STATUS Status;
  };
  const std::string Long70M(70, 'M'), Long70S(70, 'S');
  // The device type's name is used only when neither string can be read. A lone description keeps
  // its ": " in front. With a bad address the text is still filled in from what remains, while the
  // status reports the failed read.
  const std::vector<Case> Cases = {
      {"both", "ZQ", "Optical Drive", BBS_CDROM, std::nullopt, u"ZQ: Optical Drive", EFI_SUCCESS},
      {"description only", std::nullopt, "Optical Drive", BBS_CDROM, std::nullopt, u": Optical Drive", EFI_SUCCESS},
      {"manufacturer only", "ZQ", std::nullopt, BBS_CDROM, std::nullopt, u"ZQ", EFI_SUCCESS},
      {"no strings", std::nullopt, std::nullopt, BBS_CDROM, std::nullopt, u"CDROM", EFI_SUCCESS},
      {"no strings, hard disk", std::nullopt, std::nullopt, BBS_HARDDISK, std::nullopt, u"Harddisk", EFI_SUCCESS},
      {"no strings, BEV", std::nullopt, std::nullopt, BBS_BEV_DEVICE, std::nullopt, u"BEVe", EFI_SUCCESS},
      {"no strings, other type", std::nullopt, std::nullopt, 0x42, std::nullopt, u"Unknown", EFI_SUCCESS},
      // The manufacturer string is placed first, at E000:0000: one string for both.
      {"same address", "ZQ", std::nullopt, BBS_HARDDISK, 0xE0000000u, u"ZQ", EFI_SUCCESS},
      {"description beyond low memory", "ZQ", std::nullopt, BBS_HARDDISK, 0xFFFFFFF0u, u"ZQ", EFI_INVALID_PARAMETER},
      {"only string beyond low memory", std::nullopt, std::nullopt, BBS_USB, 0xFFFFFFF0u, u"USB", EFI_INVALID_PARAMETER},
      {"60 characters each", Long70M, Long70S, BBS_HARDDISK, std::nullopt,
       std::u16string(60, u'M') + u": " + std::u16string(60, u'S'), EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every row describes entry 1 anew, so the previous row's entry is removed before the table is
    // installed again.
    Csm().Bbs.clear();
    emu::BbsEntryDesc &E = AddBbs(1, C.DeviceType, 0x1F, 2);
    E.Manufacturer = C.Manufacturer;
    E.Description = C.Description;
    E.DescriptionAddress = C.DescriptionAddress;
    Install();
    CHAR16 Text[LEGACY_DESCRIPTION_MAX_CHARS];
    EXPECT_EQ(BuildLegacyDescription(Entry(1), Text, sizeof(Text)), C.Status);
    EXPECT_EQ(std::u16string(Text), C.Expected);
  }
}

// The size is given in bytes: six CHAR16 leave room for five characters and the NUL, which turns
// "Manufacturer: Disk" into "Manuf". One byte can't hold even the terminator, so it is refused.
TEST_F(LegacyTest, DescriptionIsCutToTheCallersBuffer) {
  emu::BbsEntryDesc &E = AddBbs(1, BBS_HARDDISK, 0x1F, 2);
  E.Manufacturer = "Manufacturer";
  E.Description = "Disk";
  Install();
  CHAR16 Text[6];
  // The filler makes a missing terminator visible, as the comparison would then run on into the #
  // characters.
  std::fill(std::begin(Text), std::end(Text), u'#');
  EXPECT_EQ(BuildLegacyDescription(Entry(1), Text, sizeof(Text)), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"Manuf");
  EXPECT_EQ(BuildLegacyDescription(Entry(1), Text, 1), EFI_INVALID_PARAMETER);
}

// ---- Options and their device paths ------------------------------------------------------------

TEST_F(LegacyTest, SataEntryTakesThePathOfItsPort) {
  M.Devices().AddDisk(SataDisk("hdd0", 0));
  M.Devices().AddDisk(SataDisk("hdd1", 2));
  emu::BbsEntryDesc &E = AddBbs(1, BBS_HARDDISK, 0x1F, 2);
  // Bit 0x10 says that a SATA port is named and the low bits give its number. Port 2 holds hdd1,
  // so neither the entry's index nor the order of the disks would lead to the right path.
  E.Ibv1 = 0x10 | 2;
  E.Ibv2 = 0xFFFF;
  // A value with two different bytes shows that the status reaches the BBS node whole and in the
  // right byte order.
  E.Status = 0x0102;
  E.Manufacturer = "ZQ";
  E.Description = "Fixed Disk";
  emu::BbsEntryDesc &Cd = AddBbs(2, BBS_CDROM, 0x1F, 2);
  // Port 0 holds a hard disk although the entry is a CD-ROM: the path is found by port alone, and
  // the entry's type only shapes the BBS node and the tag.
  Cd.Ibv1 = 0x10 | 0;
  Cd.Ibv2 = 0xFFFF;
  emu::BbsEntryDesc &Missing = AddBbs(3, BBS_HARDDISK, 0x1F, 2);
  Missing.Ibv1 = 0x10 | 5;  // no disk on port 5
  Missing.Ibv2 = 0xFFFF;
  Install();

  BOOT_LOAD_OPTION O;
  // The second index argument becomes the option's optional data, which is how a later boot finds
  // the BBS entry again.
  ASSERT_EQ(BuildLegacyOption(&O, Entry(1), 1), EFI_SUCCESS);
  // A built option has not been stored yet, so it carries no Boot#### number.
  EXPECT_EQ(O.OptionNumber, LOAD_OPTION_NUMBER_NONE);
  EXPECT_EQ(O.OptionType, LOAD_OPTION_TYPE_BOOT);
  EXPECT_EQ(O.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(std::u16string(O.Description), u"ZQ: Fixed Disk");
  EXPECT_EQ(PathBytes(O.FilePath), Join(BbsNode(BBS_HARDDISK, 0x0102, "ZQ: Fixed Disk"), M.Devices().DevicePath("hdd1")));
  EXPECT_EQ(DataBytes(O), Index(1));
  // The class sits above the low three bits of the tag: 2 * 8 = 16 here and 1 * 8 = 8 for the CD
  // below.
  EXPECT_EQ(O.Tag, 16u);  // DeviceClass 2
  EXPECT_EQ(O.Signature, BOOT_OPTION_SIGNATURE);
  ReleaseLoadOption(&O);

  ASSERT_EQ(BuildLegacyOption(&O, Entry(2), 2), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(O.FilePath), Join(BbsNode(BBS_CDROM, 0, "CDROM"), M.Devices().DevicePath("hdd0")));
  EXPECT_EQ(O.Tag, 8u);  // CD-ROM: DeviceClass 1
  ReleaseLoadOption(&O);

  // An entry without a device gives no option at all, and FilePath must be null rather than left
  // over from the option released just before.
  EXPECT_EQ(BuildLegacyOption(&O, Entry(3), 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(O.FilePath, nullptr);
}

// Entries 21 and 22 sit on the same network function, so their different tails can come only from
// the BBS device type.
TEST_F(LegacyTest, PciEntriesGetTheirTemplateTails) {
  emu::PciFunctionDesc Lan;
  Lan.Id = "lan";
  Lan.Device = 0x19;
  Lan.BaseClass = 0x02;
  M.Devices().AddPci(Lan);
  emu::PciFunctionDesc Usb;
  Usb.Id = "xhci";
  Usb.Device = 0x14;
  Usb.BaseClass = 0x0C;
  Usb.SubClass = 0x03;
  Usb.ProgIf = 0x30;
  M.Devices().AddPci(Usb);
  AddBbs(17, BBS_HARDDISK, 0x14, 0);        // USB: USB template node
  AddBbs(21, BBS_EMBED_NETWORK, 0x19, 0);   // network add-in: IPv4 template node
  AddBbs(22, BBS_BEV_DEVICE, 0x19, 0);      // other add-in: the PCI path alone
  AddBbs(9, BBS_HARDDISK, 0x05, 0);         // no such PCI function
  Install();

  // Messaging node, USB sub-type, length 6; the port and the interface are both 0xFF.
  const std::vector<uint8_t> UsbNode = {0x03, 0x05, 0x06, 0x00, 0xFF, 0xFF};
  // Length 0x1B is 27 bytes, so the four header bytes are padded with zeros to that size: no
  // address is filled in.
  std::vector<uint8_t> Ipv4Node = {0x03, 0x0C, 0x1B, 0x00};
  Ipv4Node.resize(27, 0);

  struct Case {
    uint16_t Index;
    std::vector<uint8_t> Expected;
  };
  const std::vector<Case> Cases = {
      {17, Join(BbsNode(BBS_HARDDISK, 0, "Harddisk"), WithTail(M.Devices().DevicePath("xhci"), UsbNode))},
      {21, Join(BbsNode(BBS_EMBED_NETWORK, 0, "Network"), WithTail(M.Devices().DevicePath("lan"), Ipv4Node))},
      {22, Join(BbsNode(BBS_BEV_DEVICE, 0, "BEVe"), M.Devices().DevicePath("lan"))},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Index);
    BOOT_LOAD_OPTION O;
    ASSERT_EQ(BuildLegacyOption(&O, Entry(C.Index), C.Index), EFI_SUCCESS);
    EXPECT_EQ(PathBytes(O.FilePath), C.Expected);
    EXPECT_EQ(DataBytes(O), Index(C.Index));
    ReleaseLoadOption(&O);
  }
  // Nothing sits at device 0x05, and a BBS node without a real device behind it would be useless.
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(BuildLegacyOption(&O, Entry(9), 9), EFI_INVALID_PARAMETER);
}

// For an NVMe entry Ibv2 holds the namespace id. Both entries name the same controller and only
// namespace 1 exists, so matching the controller alone would wrongly accept the second one.
TEST_F(LegacyTest, NvmeEntryMatchesItsNamespace) {
  emu::DiskDesc D;
  D.Id = "nvm0";
  D.Bus = emu::DiskBus::Nvme;
  D.NamespaceId = 1;
  D.Blocks = 2048;
  M.Devices().AddDisk(D);
  emu::BbsEntryDesc &E = AddBbs(4, BBS_HARDDISK, 0x1D, 0);
  // Class 1 with sub-class 8 is PCI's code for NVM storage, which sets these entries apart from
  // SATA ones.
  E.Class = 1;
  E.SubClass = 8;
  E.Ibv2 = 1;
  emu::BbsEntryDesc &Other = AddBbs(5, BBS_HARDDISK, 0x1D, 0);
  Other.Class = 1;
  Other.SubClass = 8;
  Other.Ibv2 = 2;
  Install();

  BOOT_LOAD_OPTION O;
  ASSERT_EQ(BuildLegacyOption(&O, Entry(4), 4), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(O.FilePath), Join(BbsNode(BBS_HARDDISK, 0, "Harddisk"), M.Devices().DevicePath("nvm0")));
  ReleaseLoadOption(&O);
  EXPECT_EQ(BuildLegacyOption(&O, Entry(5), 5), EFI_INVALID_PARAMETER);
}

// The full text has 50 + 2 + 50 = 102 characters. The option's description keeps them all, while
// the BBS node stops after 60: the 50 M, the separator and 8 D.
TEST_F(LegacyTest, BbsNodeCarriesAtMostSixtyCharacters) {
  M.Devices().AddDisk(SataDisk("hdd0", 0));
  emu::BbsEntryDesc &E = AddBbs(1, BBS_HARDDISK, 0x1F, 2);
  E.Ibv1 = 0x10;
  E.Ibv2 = 0xFFFF;
  E.Manufacturer = std::string(50, 'M');
  E.Description = std::string(50, 'D');
  Install();
  BOOT_LOAD_OPTION O;
  ASSERT_EQ(BuildLegacyOption(&O, Entry(1), 1), EFI_SUCCESS);
  const std::string Full = std::string(50, 'M') + ": " + std::string(50, 'D');
  EXPECT_EQ(std::u16string(O.Description), emu::Widen(Full));
  EXPECT_EQ(PathBytes(O.FilePath), Join(BbsNode(BBS_HARDDISK, 0, Full.substr(0, 60)), M.Devices().DevicePath("hdd0")));
  ReleaseLoadOption(&O);
}

// ---- El Torito ----------------------------------------------------------------------------------

TEST_F(LegacyTest, ElToritoChecksOnEmulatedDiscs) {
  // Reads counts the blocks fetched: one for the boot record and one for the catalog it points to.
  // Wrong catalog contents therefore cost two reads, while a missing boot record or an impossible
  // catalog address stops after the first.
  struct Case {
    const char *Id;
    std::optional<emu::ElToritoDesc> Content;
    EFI_STATUS Expected;
    uint64_t Reads;
  };
  emu::ElToritoDesc Bootable;
  emu::ElToritoDesc NotBootable;
  NotBootable.Bootable = false;
  emu::ElToritoDesc BadKey;
  BadKey.ValidKey = false;
  emu::ElToritoDesc FarCatalog;
  FarCatalog.CatalogLba = 64;  // the disc has blocks 0-63
  emu::ElToritoDesc LastBlockCatalog;
  // 63 is the last valid block, so the range check must let it through; together with 64 above,
  // this pins the limit from both sides.
  LastBlockCatalog.CatalogLba = 63;
  const std::vector<Case> Cases = {
      {"cd0", Bootable, EFI_SUCCESS, 2},
      {"cd1", NotBootable, EFI_NOT_FOUND, 2},
      {"cd2", BadKey, EFI_NOT_FOUND, 2},
      {"cd3", FarCatalog, EFI_VOLUME_CORRUPTED, 1},  // never read beyond the medium
      {"cd4", LastBlockCatalog, EFI_SUCCESS, 2},
      {"cd5", std::nullopt, EFI_NOT_FOUND, 1},        // a data disc
  };
  uint16_t Port = 0;
  for (const Case &C : Cases)
    M.Devices().AddDisk(CdDisk(C.Id, emu::DiskBus::Sata, Port++, C.Content ? &*C.Content : nullptr));
  Install();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Id);
    VOID *I = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(M.Devices().Handle(C.Id), &gEfiBlockIoProtocolGuid, &I), EFI_SUCCESS);
    // Only the difference counts, so blocks read before the check don't disturb the result.
    const uint64_t Before = M.Devices().BlockReads(C.Id);
    EXPECT_EQ(CheckElToritoMedium(static_cast<EFI_BLOCK_IO_PROTOCOL *>(I)), C.Expected);
    EXPECT_EQ(M.Devices().BlockReads(C.Id) - Before, C.Reads);
  }
}

namespace {

// A block device whose geometry and first answers a test chooses.
struct FakeBlockIo {
  // ReadBlocks is handed nothing but the protocol pointer. Owner, placed behind the protocol,
  // leads from there back to the fake.
  struct Interface {
    EFI_BLOCK_IO_PROTOCOL Proto;  // first member: what the code under test calls
    FakeBlockIo *Owner;
  };
  // The cast in Read relies on a pointer to the first member also being a pointer to the whole
  // struct, which holds for standard-layout types. FakeBlockIo itself is not one, because of its
  // reference member.
  static_assert(std::is_standard_layout_v<Interface>);

  Interface Io;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_BLOCK_IO_PROTOCOL &Proto = Io.Proto;
  std::map<EFI_LBA, std::vector<uint8_t>> Blocks;
  // The number of coming reads that fail as if the disc had just been changed.
  int MediaChangedReads = 0;
  // Every block asked for, in order, including reads that fail.
  std::vector<EFI_LBA> Reads;

  // Of the functions only ReadBlocks is filled in; the others stay null, so code that tried to
  // reset or write the device would crash the test.
  FakeBlockIo(uint32_t BlockSize, EFI_LBA LastBlock) {
    std::memset(&Io, 0, sizeof Io);
    std::memset(&Media, 0, sizeof Media);
    Io.Owner = this;
    Media.MediaId = 1;
    Media.RemovableMedia = TRUE;
    Media.MediaPresent = TRUE;
    Media.BlockSize = BlockSize;
    Media.LastBlock = LastBlock;
    Io.Proto.Media = &Media;
    Io.Proto.ReadBlocks = Read;
  }
  // Owner, the Media pointer and the Proto reference all point into this very object, so a copy
  // would still refer to the first one.
  FakeBlockIo(const FakeBlockIo &) = delete;
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
    FakeBlockIo *F = reinterpret_cast<Interface *>(This)->Owner;
    // Logged before anything can fail, so that retries show up in Reads.
    F->Reads.push_back(Lba);
    if (F->MediaChangedReads > 0) {
      --F->MediaChangedReads;
      // The new id makes a retry with the old one fail further down; the caller must fetch MediaId
      // from Media again.
      ++F->Media.MediaId;
      return EFI_MEDIA_CHANGED;
    }
    if (MediaId != F->Media.MediaId) return EFI_MEDIA_CHANGED;
    // Stricter than a real device: a read must cover exactly one block of the medium.
    if (Lba > F->Media.LastBlock || Size != F->Media.BlockSize) return EFI_INVALID_PARAMETER;
    // Blocks without content read as zeros, and short content is padded with them.
    std::memset(Buffer, 0, Size);
    auto It = F->Blocks.find(Lba);
    if (It != F->Blocks.end()) std::memcpy(Buffer, It->second.data(), std::min<size_t>(Size, It->second.size()));
    return EFI_SUCCESS;
  }
  void PutContent(const emu::ElToritoDesc &D) {
    for (const emu::RawBytes &R : emu::BuildElToritoMedium(D)) Blocks[R.Lba] = R.Data;
  }
};

}  // namespace

TEST_F(LegacyTest, ElToritoChecksOnOddMedia) {
  emu::ElToritoDesc D;

  FakeBlockIo Changed(2048, 63);
  Changed.PutContent(D);
  // The first read of block 17 fails and raises the media id from 1 to 2. The check repeats it
  // with the new id and goes on to the catalog at block 19, hence 17, 17, 19.
  Changed.MediaChangedReads = 1;  // a freshly inserted disc
  EXPECT_EQ(CheckElToritoMedium(&Changed.Proto), EFI_SUCCESS);
  EXPECT_EQ(Changed.Reads, (std::vector<EFI_LBA>{17, 17, 19}));

  FakeBlockIo KeepsChanging(2048, 63);
  KeepsChanging.PutContent(D);
  // More failures than the check is willing to retry, so it must give up instead of looping.
  KeepsChanging.MediaChangedReads = 5;
  EXPECT_EQ(CheckElToritoMedium(&KeepsChanging.Proto), EFI_MEDIA_CHANGED);
  EXPECT_EQ(KeepsChanging.Reads.size(), 2u);  // one retry only

  FakeBlockIo Tiny(32, 63);  // blocks too small to hold what is checked
  EXPECT_EQ(CheckElToritoMedium(&Tiny.Proto), EFI_UNSUPPORTED);
  EXPECT_TRUE(Tiny.Reads.empty());

  // 0x20000 is 128 KiB. Like the 32-byte case, this size is refused from the geometry alone,
  // before any read.
  FakeBlockIo Huge(0x20000, 63);
  EXPECT_EQ(CheckElToritoMedium(&Huge.Proto), EFI_UNSUPPORTED);
  EXPECT_TRUE(Huge.Reads.empty());

  // Block 17 holds the boot record, and a medium that ends at block 16 is too short for one. That
  // is an ordinary non-bootable disc, so the status is not found rather than corrupted.
  FakeBlockIo Short(2048, 16);  // no block 17
  EXPECT_EQ(CheckElToritoMedium(&Short.Proto), EFI_NOT_FOUND);
  EXPECT_TRUE(Short.Reads.empty());

  FakeBlockIo Hostile(2048, 63);
  emu::ElToritoDesc Far;
  // The largest 32-bit address. The log below shows that only the boot record was read and the
  // catalog address was never used.
  Far.CatalogLba = 0xFFFFFFFF;
  Hostile.PutContent(Far);
  EXPECT_EQ(CheckElToritoMedium(&Hostile.Proto), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Hostile.Reads, (std::vector<EFI_LBA>{17}));
}

TEST_F(LegacyTest, BootableCdIsFoundUnderItsController) {
  emu::ElToritoDesc D;
  M.Devices().AddDisk(CdDisk("sata_cd", emu::DiskBus::Sata, 1, &D));
  M.Devices().AddDisk(CdDisk("sata_blank", emu::DiskBus::Sata, 2, nullptr));
  M.Devices().AddDisk(CdDisk("usb_cd", emu::DiskBus::Usb, 3, &D));
  // Has the same bootable contents as the CD, so just the device type can tell the two apart.
  emu::DiskDesc Stick = CdDisk("usb_stick", emu::DiskBus::Usb, 4, &D);  // El Torito bytes, but no optical drive
  Stick.Cdrom = false;
  // SCSI peripheral type 0 is a direct-access device; optical drives report 5.
  Stick.PeripheralType = 0;
  Stick.Blocks = 64;
  Stick.BlockSize = 2048;
  M.Devices().AddDisk(Stick);
  auto SataEntry = [&](uint16_t I, uint32_t Port) -> emu::BbsEntryDesc & {
    emu::BbsEntryDesc &E = AddBbs(I, BBS_CDROM, 0x1F, 2);
    E.Ibv1 = 0x10 | Port;
    return E;
  };
  SataEntry(3, 1);
  SataEntry(4, 2);
  SataEntry(5, 7);                      // no device on that port
  AddBbs(6, BBS_CDROM, 0x1F, 2).Ibv1 = 1;  // no SATA port named
  AddBbs(18, BBS_CDROM, 0x14, 0);
  AddBbs(19, BBS_CDROM, 0x07, 0);          // no USB controller there
  Install();

  // The five entries fail or pass for different reasons: a bootable disc, a blank disc, an empty
  // port, no port named, and no USB controller at that address.
  EXPECT_TRUE(IsBootableCd(Entry(3), BbsCdSata));
  EXPECT_FALSE(IsBootableCd(Entry(4), BbsCdSata));
  EXPECT_FALSE(IsBootableCd(Entry(5), BbsCdSata));
  EXPECT_FALSE(IsBootableCd(Entry(6), BbsCdSata));
  EXPECT_FALSE(IsBootableCd(Entry(19), BbsCdUsb));
  // The USB controller holds the optical drive and the stick: the drive is the entry's device,
  // whichever of the two is found first.
  EXPECT_TRUE(IsBootableCd(Entry(18), BbsCdUsb));
  // Index 2 is usb_cd, the third disk added. Now neither USB device is an optical drive, so the
  // entry must be refused although both still hold bootable contents.
  M.Devices().Description().Disks[2].PeripheralType = 0;  // the drive now reports a direct-access device
  Reboot();
  // The reboot, this reset and a new Install come before the second check so that it sees the
  // changed drive and no earlier result.
  ResetLegacyModuleState();
  Install();
  EXPECT_FALSE(IsBootableCd(Entry(18), BbsCdUsb));
}
