// Emulated disks: real MBR / GPT bytes, partition children with their hard-drive nodes, block I/O
// rules, LocateDevicePath over the device paths, persistence of writes, and the file systems.
#include <functional>

#include "emulator/boot_state.h"
#include "tests/emulator/devices_support.h"

namespace {

class DiskTest : public DevicesTest {};

TEST_F(DiskTest, GptDiskHoldsAProtectiveMbrAndBothHeadersWithValidCrcs) {
  Hw().AddDisk(GptDisk("ssd0", 0));
  Hw().Install();
  EFI_HANDLE Disk = Hw().Handle("ssd0");
  ASSERT_NE(Disk, nullptr);
  auto *Bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, gEfiBlockIoProtocolGuid);
  ASSERT_NE(Bio, nullptr);
  EXPECT_FALSE(Bio->Media->LogicalPartition);
  // The backup GPT header sits in the last block of the disk, so this value doubles as its address
  // below.
  const EFI_LBA Last = Bio->Media->LastBlock;

  std::vector<uint8_t> Mbr = ReadBlocks(Disk, 0);
  ASSERT_EQ(Mbr.size(), 512u);
  EXPECT_EQ(Mbr[510], 0x55);
  EXPECT_EQ(Mbr[511], 0xAA);
  EXPECT_EQ(Mbr[0x1BE + 4], 0xEE) << "protective partition";
  // The first MBR entry is at 0x1BE, with its type at +4 and its first block at +8. The protective
  // partition starts at block 1, where the primary header lies.
  EXPECT_EQ(Le32(Mbr, 0x1BE + 8), 1u);

  // The two headers mirror each other: each gives its own block as MyLBA and the other's as
  // AlternateLBA. The EFI_LBA cast gives both list elements one type, which the braced list needs.
  for (EFI_LBA At : {EFI_LBA(1), Last}) {
    SCOPED_TRACE(At == 1 ? "primary header" : "backup header");
    std::vector<uint8_t> H = ReadBlocks(Disk, At);
    ASSERT_EQ(std::memcmp(H.data(), "EFI PART", 8), 0);
    uint32_t HeaderSize = Le32(H, 12);
    // This has to be an ASSERT because HeaderSize is used next as the length of the CRC over a
    // single 512-byte block.
    ASSERT_EQ(HeaderSize, 92u);
    uint32_t Crc = Le32(H, 16);
    // The header CRC is defined with its own field as zero, so the stored value is saved first and
    // then cleared in the local copy.
    std::memset(&H[16], 0, 4);
    EXPECT_EQ(emu::Crc32(H.data(), HeaderSize), Crc);
    EXPECT_EQ(Le64(H, 24), At) << "MyLBA";
    EXPECT_EQ(Le64(H, 32), At == 1 ? Last : 1) << "AlternateLBA";
    uint64_t EntriesLba = Le64(H, 72);
    uint32_t Count = Le32(H, 80), EntrySize = Le32(H, 84);
    // Place and size of the array come from this header, so the primary and the backup copy are
    // each checked. With 128 entries of 128 bytes this would read 32 blocks.
    std::vector<uint8_t> Entries = ReadBlocks(Disk, EntriesLba, Count * EntrySize / 512);
    ASSERT_EQ(Entries.size(), size_t(Count) * EntrySize);
    EXPECT_EQ(emu::Crc32(Entries.data(), Entries.size()), Le32(H, 88)) << "entry array CRC";
    EFI_GUID Type;
    std::memcpy(&Type, &Entries[0], 16);
    EXPECT_EQ(Type, gEfiPartTypeSystemPartGuid);
    EXPECT_EQ(Le64(Entries, 32), 2048u) << "first partition 1 MiB aligned";
    // The last block of a GPT entry is inclusive: 8192 blocks from 2048 end at 10239.
    EXPECT_EQ(Le64(Entries, 40), 2048u + 8192 - 1);
    // Names are UTF-16LE, so the low byte of the first character is at offset 56.
    EXPECT_EQ(Entries[56], 'E') << "partition name";
  }
}

TEST_F(DiskTest, PartitionChildrenCarryTheirHardDriveNodesAndOffsetBlockIo) {
  Hw().AddDisk(GptDisk("ssd0", 3));
  emu::DiskDesc Mbr;
  Mbr.Id = "old";
  Mbr.Port = 4;
  Mbr.Scheme = emu::PartitionScheme::Mbr;
  Mbr.MbrSignature = 0x12345678;
  emu::PartitionDesc P;
  P.Blocks = 4096;
  P.MbrType = 0x07;
  P.Active = true;
  // The same description is used twice without a start block, so the layout must place the second
  // partition after the first: 2048, then 2048 + 4096 = 6144.
  Mbr.Partitions = {P, P};
  Hw().AddDisk(Mbr);
  Hw().Install();

  std::vector<uint8_t> DiskPath = PathOf(Hw().Handle("ssd0"));
  // PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x3,0xFFFF,0x0)
  const std::vector<uint8_t> Expected = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 2, 0x1F,
                                         3, 0x12, 10, 0, 3, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(DiskPath, Expected);

  EFI_HANDLE Second = Hw().Handle("ssd0.2");
  std::vector<uint8_t> PartPath = PathOf(Second);
  // The hard-drive node goes in before the end node, so the path grows by exactly one node, and
  // the disk path without its last 4 bytes is a prefix.
  ASSERT_EQ(PartPath.size(), DiskPath.size() + sizeof(HARDDRIVE_DEVICE_PATH));
  EXPECT_EQ(std::memcmp(PartPath.data(), DiskPath.data(), DiskPath.size() - 4), 0) << "disk path prefix";
  HARDDRIVE_DEVICE_PATH Hd;
  // The node starts where the disk path had its end node. It is copied out because that offset,
  // 28, is not aligned for the node's 64-bit fields.
  std::memcpy(&Hd, &PartPath[DiskPath.size() - 4], sizeof Hd);
  EXPECT_EQ(Hd.PartitionNumber, 2u);
  // The second partition follows the first directly, at block 10240.
  EXPECT_EQ(Hd.PartitionStart, 2048u + 8192);
  EXPECT_EQ(Hd.PartitionSize, 16384u);
  // In a hard-drive node, format 2 means GPT and signature type 2 means a GUID. The MBR disk
  // further down has 1 in both.
  EXPECT_EQ(Hd.MBRType, 2);
  EXPECT_EQ(Hd.SignatureType, 2);
  // The node's signature is the entry's unique GUID on the disk.
  std::vector<uint8_t> Header = ReadBlocks(Hw().Handle("ssd0"), 1);
  std::vector<uint8_t> Entries = ReadBlocks(Hw().Handle("ssd0"), Le64(Header, 72), 1);
  // The second entry starts at byte 128 and its unique GUID 16 bytes in. Reading one block is
  // enough, since 512 bytes hold four entries.
  EXPECT_EQ(std::memcmp(Hd.Signature, &Entries[128 + 16], 16), 0);

  auto *Bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(Second, gEfiBlockIoProtocolGuid);
  ASSERT_NE(Bio, nullptr);
  EXPECT_TRUE(Bio->Media->LogicalPartition);
  EXPECT_EQ(Bio->Media->LastBlock, 16384u - 1);
  std::vector<uint8_t> First = ReadBlocks(Second, 0);
  EXPECT_EQ(std::vector<uint8_t>(First.begin(), First.begin() + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(ReadBlocks(Hw().Handle("ssd0"), 2048 + 8192), First) << "partition block 0 is disk block start";

  // MBR disk: signature type 1, format 1, the disk signature in the node and at 0x1B8.
  std::vector<uint8_t> Sector = ReadBlocks(Hw().Handle("old"), 0);
  EXPECT_EQ(Le32(Sector, 0x1B8), 0x12345678u);
  EXPECT_EQ(Sector[0x1BE], 0x80);
  // The second MBR entry is 16 bytes after the first, so its type is at 0x1CE + 4.
  EXPECT_EQ(Sector[0x1BE + 16 + 4], 0x07);
  EXPECT_EQ(Le32(Sector, 0x1BE + 16 + 8), 2048u + 4096);
  std::vector<uint8_t> MbrPart = PathOf(Hw().Handle("old.1"));
  // The node is found from the end of the path: step back over the 4-byte end node and then over
  // the node itself.
  std::memcpy(&Hd, &MbrPart[MbrPart.size() - 4 - sizeof Hd], sizeof Hd);
  EXPECT_EQ(Hd.MBRType, 1);
  EXPECT_EQ(Hd.SignatureType, 1);
  // An MBR signature fills only the first 4 of the 16 signature bytes.
  EXPECT_EQ(Le32(std::vector<uint8_t>(Hd.Signature, Hd.Signature + 16), 0), 0x12345678u);
  // The ESP carries the system-partition marker; the data partition does not.
  VOID *Marker = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Hw().Handle("ssd0.1"), &gEfiPartTypeSystemPartGuid, &Marker), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(Second, &gEfiPartTypeSystemPartGuid, &Marker), EFI_UNSUPPORTED);
}

TEST_F(DiskTest, LocateDevicePathFindsThePartitionOfAFullPath) {
  Hw().AddDisk(GptDisk("ssd0", 0));
  Hw().AddDisk(GptDisk("ssd1", 1));
  Hw().Install();
  // Full must outlive each Rest below, because LocateDevicePath leaves Rest pointing into this
  // buffer.
  std::vector<uint8_t> Full = Append(Hw().DevicePath("ssd1.1"), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  for (const EFI_GUID *G : {&gEfiBlockIoProtocolGuid, &gEfiSimpleFileSystemProtocolGuid, &gEfiDevicePathProtocolGuid}) {
    // Rest is both input and output: it goes in as the whole path and comes back at the first
    // unmatched node. It therefore has to be reset for each GUID.
    auto *Rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->LocateDevicePath(G, &Rest, &H), EFI_SUCCESS);
    EXPECT_EQ(H, Hw().Handle("ssd1.1"));
    EXPECT_EQ(Rest->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(Rest->SubType, MEDIA_FILEPATH_DP);
  }
  // The controller is the longest match for PCI I/O.
  auto *Rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());
  EFI_HANDLE H = nullptr;
  // The disk and partition handles do not offer PCI I/O, so the match must fall back to the
  // controller further up the path.
  ASSERT_EQ(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Rest, &H), EFI_SUCCESS);
  EXPECT_EQ(H, Hw().Handle("ahci0"));
}

TEST_F(DiskTest, BlockIoRefusesBadTransfers) {
  emu::DiskDesc Cd;
  Cd.Id = "cd";
  Cd.Cdrom = true;
  Cd.BlockSize = 2048;
  Cd.Port = 2;
  Cd.Blocks = 100;
  emu::DiskDesc Empty;
  Empty.Id = "empty";
  Empty.Port = 3;
  Empty.Removable = true;
  Empty.MediaPresent = false;
  Hw().AddDisk(Cd);
  Hw().AddDisk(Empty);
  Hw().Install();
  auto *B = Protocol<EFI_BLOCK_IO_PROTOCOL>(Hw().Handle("cd"), gEfiBlockIoProtocolGuid);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(B->Media->BlockSize, 2048u);
  EXPECT_TRUE(B->Media->RemovableMedia);
  std::vector<uint8_t> Buf(4096);
  // The medium has 100 blocks of 2048 bytes. A 4096-byte read covers two, so block 98 just fits
  // and block 99 would need a block 100 that does not exist. An empty transfer succeeds.
  struct Case {
    const char *What;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    EFI_STATUS Want;
  } Cases[] = {
      {"whole medium", 1, 98, 4096, EFI_SUCCESS},
      {"past the end", 1, 99, 4096, EFI_INVALID_PARAMETER},
      {"beyond the last block", 1, 100, 2048, EFI_INVALID_PARAMETER},
      {"not whole blocks", 1, 0, 1000, EFI_BAD_BUFFER_SIZE},
      {"another medium", 7, 0, 2048, EFI_MEDIA_CHANGED},
      {"nothing", 1, 0, 0, EFI_SUCCESS},
  };
  for (const Case &C : Cases) EXPECT_EQ(B->ReadBlocks(B, C.MediaId, C.Lba, C.Size, Buf.data()), C.Want) << C.What;
  // The media ID, block and size are all valid, so only the write protection can be the cause of
  // the refusal.
  EXPECT_EQ(B->WriteBlocks(B, 1, 0, 2048, Buf.data()), EFI_WRITE_PROTECTED);
  auto *E = Protocol<EFI_BLOCK_IO_PROTOCOL>(Hw().Handle("empty"), gEfiBlockIoProtocolGuid);
  ASSERT_NE(E, nullptr);
  // The medium's own ID is passed so that the missing medium is reported and not a changed one.
  EXPECT_EQ(E->ReadBlocks(E, E->Media->MediaId, 0, 512, Buf.data()), EFI_NO_MEDIA);
}

TEST_F(DiskTest, WrittenBlocksPersistAcrossBoots) {
  Hw().AddDisk(GptDisk("ssd0", 0));
  Hw().Install();
  auto *B = Protocol<EFI_BLOCK_IO_PROTOCOL>(Hw().Handle("ssd0.2"), gEfiBlockIoProtocolGuid);
  std::vector<uint8_t> Data(512, 0x5A);
  ASSERT_EQ(B->WriteBlocks(B, B->Media->MediaId, 7, Data.size(), Data.data()), EFI_SUCCESS);
  Reboot();
  // The handle is looked up again because B belongs to the boot that has ended.
  EXPECT_EQ(ReadBlocks(Hw().Handle("ssd0.2"), 7), Data);
  // Reads the same block by its place on the whole disk, 10240 + 7 = 10247, to confirm that the
  // partition offset was applied to the write.
  EXPECT_EQ(Hw().ReadDisk("ssd0", 2048 + 8192 + 7, 1), Data);
}

TEST_F(DiskTest, InconsistentDescriptionsAreRefusedWithAReason) {
  // Each Change spoils one thing in a description that is otherwise valid. Want is only a part of
  // the expected message, so the rest of the wording may change freely.
  struct Case {
    const char *Want;
    std::function<void(emu::HardwareDescription &)> Change;
  } Cases[] = {
      {"overlaps partitions[0]", [](auto &D) { D.Disks[0].Partitions[1].StartLba = 2100; }},
      {"at most 4 primary", [](auto &D) {
         D.Disks[0].Scheme = emu::PartitionScheme::Mbr;
         D.Disks[0].Partitions.resize(5, D.Disks[0].Partitions[1]);
       }},
      {"too small for the partitions", [](auto &D) { D.Disks[0].Blocks = 4000; }},
      {"used twice", [](auto &D) { D.Disks.push_back(D.Disks[0]); }},
      {"same port", [](auto &D) {
         D.Disks.push_back(D.Disks[0]);
         // The copy needs its own id, or the duplicate id would be a second error beside the
         // shared port.
         D.Disks[1].Id = "other";
       }},
      {"is not a described PCI function", [](auto &D) { D.Disks[0].Controller = "nope"; }},
      {"no device with id", [](auto &D) { D.Inventory.Uefi.push_back({.Key = 1, .Device = "ghost"}); }},
  };
  for (const Case &C : Cases) {
    emu::HardwareDescription D;
    D.Disks.push_back(GptDisk("ssd0", 0));
    C.Change(D);
    EXPECT_NE(D.Validate().find(C.Want), std::string::npos) << C.Want << " / got: " << D.Validate();
  }
  // The unchanged description must pass, which shows that the refusals above come from the changes
  // and not from the base disk.
  emu::HardwareDescription Ok;
  Ok.Disks.push_back(GptDisk("ssd0", 0));
  EXPECT_EQ(Ok.Validate(), "");
}

// ---- File systems ---------------------------------------------------------------------------

class FileSystemTest : public DevicesTest {
 protected:
  // Every test starts with the root of the first partition open. If an ASSERT fails here, gtest
  // skips the test body but still runs TearDown().
  void SetUp() override {
    DevicesTest::SetUp();
    Hw().AddDisk(GptDisk("ssd0", 0));
    Hw().Install();
    auto *Fs = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Hw().Handle("ssd0.1"), gEfiSimpleFileSystemProtocolGuid);
    ASSERT_NE(Fs, nullptr);
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  }
  // Root can still be null after a failed SetUp(). It has to be closed before the count, and each
  // test must close the files it opened or it fails here.
  void TearDown() override {
    if (Root != nullptr) Root->Close(Root);
    EXPECT_EQ(Hw().OpenFiles(), 0u) << "file handles left open";
    DevicesTest::TearDown();
  }
  // The record ends in a name of variable length, so the first call, with size 0 and no buffer,
  // only asks how many bytes are needed. EXPECT is used because gtest's ASSERT macros need a
  // function returning void.
  std::vector<uint8_t> Info(EFI_FILE_PROTOCOL *F) {
    UINTN Size = 0;
    EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> B(Size);
    EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, B.data()), EFI_SUCCESS);
    return B;
  }
  static uint64_t Attribute(const std::vector<uint8_t> &I) { return Le64(I, offsetof(EFI_FILE_INFO, Attribute)); }
  EFI_FILE_PROTOCOL *Root = nullptr;
};

TEST_F(FileSystemTest, OpensByCaseInsensitivePathAndReadsTheWholeFile) {
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Root->Open(Root, &F, u"\\efi\\Boot\\bootx64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<uint8_t> I = Info(F);
  EXPECT_EQ(Le64(I, offsetof(EFI_FILE_INFO, FileSize)), 2048u);
  EXPECT_EQ(Attribute(I) & EFI_FILE_DIRECTORY, 0u);
  std::vector<uint8_t> Data(4096);
  // Size goes in as the capacity, 4096, and comes back as the bytes read, 2048. The buffer is
  // trimmed to that before the comparison.
  UINTN Size = Data.size();
  ASSERT_EQ(F->Read(F, &Size, Data.data()), EFI_SUCCESS);
  Data.resize(Size);
  EXPECT_EQ(Data, emu::BuildPeImage(0x8664, 10, 2048));
  UINT64 Pos = 0;
  EXPECT_EQ(F->GetPosition(F, &Pos), EFI_SUCCESS);
  EXPECT_EQ(Pos, 2048u);
  // A read that starts exactly at the end succeeds with zero bytes, unlike the read from beyond
  // the end further down.
  Size = 16;
  EXPECT_EQ(F->Read(F, &Size, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u) << "at the end";
  // Offset 0x3C of a DOS header holds the file offset of the PE header.
  ASSERT_EQ(F->SetPosition(F, 0x3C), EFI_SUCCESS);
  Size = 4;
  ASSERT_EQ(F->Read(F, &Size, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Le32(Data, 0), 0x80u) << "PE offset read after a seek";
  // The seek past the 2048 bytes succeeds; only the read that follows fails.
  ASSERT_EQ(F->SetPosition(F, 5000), EFI_SUCCESS);
  Size = 4;
  EXPECT_EQ(F->Read(F, &Size, Data.data()), EFI_DEVICE_ERROR) << "beyond the end of the file";
  F->Close(F);
}

TEST_F(FileSystemTest, DirectoriesCarryTheAttributeAndListTheirEntries) {
  EFI_FILE_PROTOCOL *Efi = nullptr, *Boot = nullptr, *File = nullptr;
  ASSERT_EQ(Root->Open(Root, &Efi, u"\\EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_NE(Attribute(Info(Efi)) & EFI_FILE_DIRECTORY, 0u);
  ASSERT_EQ(Efi->Open(Efi, &Boot, u"BOOT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS) << "relative open";
  // Goes from BOOT up to EFI and back down, so both dot components must be resolved relative to
  // the open directory.
  ASSERT_EQ(Boot->Open(Boot, &File, u"..\\BOOT\\.\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  File->Close(File);

  std::vector<std::u16string> Names;
  std::vector<uint8_t> Buf(512);
  while (true) {
    // Eight bytes are too few for a file record, so each entry first fails and reports the size it
    // needs. The failed read must not move on to the next entry, or names would be missing from
    // the list. A successful read of size 0 ends the directory.
    UINTN Size = 8;
    EFI_STATUS S = Efi->Read(Efi, &Size, Buf.data());
    if (S == EFI_BUFFER_TOO_SMALL) {
      ASSERT_LE(Size, Buf.size());
      S = Efi->Read(Efi, &Size, Buf.data());
    }
    ASSERT_EQ(S, EFI_SUCCESS);
    if (Size == 0) break;
    Names.emplace_back(reinterpret_cast<const char16_t *>(&Buf[offsetof(EFI_FILE_INFO, FileName)]));
  }
  // The listing has no "." or ".." entries, although both work as path components.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"BOOT", u"Empty"}));
  UINT64 Pos;
  EXPECT_EQ(Efi->GetPosition(Efi, &Pos), EFI_UNSUPPORTED);
  // A directory has no readable position, but setting it to 0 is allowed and starts the listing
  // over.
  EXPECT_EQ(Efi->SetPosition(Efi, 0), EFI_SUCCESS);

  // Covers a missing name, a path that goes through a file, and one that climbs above the root.
  // Writing and creating are refused by the read-only volume, while write without read is not a
  // valid mode at all.
  struct Case {
    const char16_t *Name;
    UINT64 Mode;
    EFI_STATUS Want;
  } Cases[] = {
      {u"\\EFI\\BOOT\\MISSING.EFI", EFI_FILE_MODE_READ, EFI_NOT_FOUND},
      {u"\\EFI\\BOOT\\BOOTX64.EFI\\X", EFI_FILE_MODE_READ, EFI_NOT_FOUND},
      {u"\\..", EFI_FILE_MODE_READ, EFI_NOT_FOUND},
      {u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_WRITE_PROTECTED},
      {u"\\NEW", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_WRITE_PROTECTED},
      {u"\\EFI", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *X = nullptr;
    EXPECT_EQ(Root->Open(Root, &X, C.Name, C.Mode, 0), C.Want) << emu::Narrow(C.Name);
  }
  // Both directories must be closed by hand, because TearDown() closes only Root.
  Boot->Close(Boot);
  Efi->Close(Efi);
}

TEST_F(FileSystemTest, UseOfAClosedFileIsAFault) {
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Root->Open(Root, &F, u"\\EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  ASSERT_EQ(F->Close(F), EFI_SUCCESS);
  // The second Close is deliberate: it must return an error and also be recorded as exactly one
  // fault.
  EXPECT_EQ(F->Close(F), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Faults().size(), 1u);
  // The fault was expected, so it is removed before the fixture is torn down.
  M.ClearFaults();
}

}  // namespace
