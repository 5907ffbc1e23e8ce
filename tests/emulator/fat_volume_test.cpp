// The FAT reader on the ESP of machines/recovery/gpt-recovery.json: a FAT12 volume made by
// mkfs.fat with its tree copied in by mtools (long names, lower-case short names), kept as the
// disk's "raw" sectors, and that volume damaged in the ways a disk can be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "emulator/fat_volume.h"
#include "emulator/machine_file.h"

namespace {

using nlohmann::json;

// Checks the FAT reader on a sound volume and on copies damaged byte by byte. EspVolume rebuilds
// the partition from the JSON description, 4096 sectors of 512 bytes from sector 2048 on;
// EntryOffset and FirstCluster locate what a test wants to damage, and SetFat12 rewrites chains.
// ByPath indexes what emu::ReadFatVolume hands back. The last test reaches the same volume through
// emu::ParseMachineDescription and the key files_from_volume.
constexpr uint64_t kEspStart = 2048, kEspBlocks = 4096, kSector = 512;

// Parsed afresh on each call, so a test may edit the result without touching another's.
json RecoveryMachine() {
  std::ifstream In(std::string(ZQ_SOURCE_DIR) + "/machines/recovery/gpt-recovery.json");
  return json::parse(In);
}

// The ESP's bytes from the disk's raw sectors.
std::vector<uint8_t> EspVolume() {
  std::vector<uint8_t> V(kEspBlocks * kSector, 0);
  const json Machine = RecoveryMachine();
  for (const json &R : Machine["platform"]["disks"][0]["raw"]) {
    const uint64_t Lba = R["lba"];
    const std::string Hex = R["hex"];
    for (size_t i = 0; i + 1 < Hex.size(); i += 2) {
      // Two hex digits make one byte: for lba 2049 and i = 4, At is 512 + 2 = 514. For a sector
      // before the partition the unsigned subtraction wraps, which is why Lba is tested as well as
      // At.
      const uint64_t At = (Lba - kEspStart) * kSector + i / 2;
      if (Lba >= kEspStart && At < V.size()) V[At] = static_cast<uint8_t>(std::stoul(Hex.substr(i, 2), nullptr, 16));
    }
  }
  return V;
}

// Offset of the first directory entry with this 11-byte short name.
size_t EntryOffset(const std::vector<uint8_t> &V, const char *ShortName) {
  // Entries are 32 bytes long on 32-byte boundaries, so the scan need not follow chains. Names are
  // compared as stored, space-padded and without a dot; of two equal names the lower offset wins.
  for (size_t At = 0; At + 32 <= V.size(); At += 32)
    if (std::memcmp(V.data() + At, ShortName, 11) == 0) return At;
  ADD_FAILURE() << "no entry " << ShortName;
  return 0;
}

// Bytes 26 and 27 hold the low half of the cluster number, little-endian, which is all that FAT12
// needs.
uint32_t FirstCluster(const std::vector<uint8_t> &V, size_t Entry) { return V[Entry + 26] | V[Entry + 27] << 8; }

// Sets the FAT12 entry of cluster C in every FAT.
void SetFat12(std::vector<uint8_t> *V, uint32_t C, uint32_t Value) {
  const uint32_t Reserved = (*V)[0x0E] | (*V)[0x0F] << 8, FatSectors = (*V)[0x16] | (*V)[0x17] << 8;
  for (uint32_t Fat = 0; Fat < (*V)[0x10]; ++Fat) {
    // Entries are 12 bits wide, so cluster C begins at byte C * 3 / 2: cluster 4 at byte 6,
    // cluster 5 in the middle of byte 7.
    uint8_t *P = V->data() + (Reserved + Fat * FatSectors) * kSector + C + C / 2;
    if (C & 1) {
      // An odd entry shares its first byte with the entry before it, whose low nibble must
      // survive. Value 0x123 puts 3 in the high nibble here and 0x12 in the next byte.
      P[0] = static_cast<uint8_t>((P[0] & 0x0F) | (Value << 4));
      P[1] = static_cast<uint8_t>(Value >> 4);
    } else {
      P[0] = static_cast<uint8_t>(Value);
      // An even entry shares its second byte with the entry after it, so the high nibble is kept;
      // 0x123 leaves 1 in the low one.
      P[1] = static_cast<uint8_t>((P[1] & 0xF0) | (Value >> 8));
    }
  }
}

// The map points into Fs.Entries, so Fs must outlive it unchanged. Of two entries with one path,
// the later stays.
std::map<std::string, const emu::FileEntry *> ByPath(const emu::FileSystemDesc &Fs) {
  std::map<std::string, const emu::FileEntry *> M;
  for (const emu::FileEntry &E : Fs.Entries) M[E.Path] = &E;
  return M;
}

TEST(FatVolume, ReadsTheTreeMtoolsWrote) {
  emu::FileSystemDesc Fs;
  std::string Why;
  ASSERT_TRUE(emu::ReadFatVolume(EspVolume(), &Fs, &Why)) << Why;
  EXPECT_EQ(Fs.Label, u"ZQESP");
  const auto Entries = ByPath(Fs);
  for (const char *Dir : {"\\EFI", "\\EFI\\ZQ", "\\EFI\\ZQ\\SystemRecovery", "\\EFI\\Microsoft", "\\EFI\\Microsoft\\Boot"}) {
    ASSERT_TRUE(Entries.count(Dir)) << Dir;
    EXPECT_TRUE(Entries.at(Dir)->Directory) << Dir;
  }
  for (const char *File : {"\\EFI\\ZQ\\SystemRecovery\\bootmgfw.efi", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}) {
    ASSERT_TRUE(Entries.count(File)) << File;
    EXPECT_FALSE(Entries.at(File)->Directory);
    EXPECT_EQ(Entries.at(File)->Data, (std::vector<uint8_t>{'M', 'Z'})) << File;
  }
  EXPECT_EQ(Fs.Entries.size(), 7u);  // the five directories and two files above, nothing else
}

TEST(FatVolume, LongNameWithAWrongChecksumFallsBackToTheShortName) {
  std::vector<uint8_t> V = EspVolume();
  // Byte 13 of a long-name entry is the checksum of its short name; flipping all the bits makes it
  // wrong whatever it was.
  V[EntryOffset(V, "MICROS~1   ") - 32 + 13] ^= 0xFF;  // the long-name entry just before it
  emu::FileSystemDesc Fs;
  std::string Why;
  ASSERT_TRUE(emu::ReadFatVolume(V, &Fs, &Why)) << Why;
  const auto Entries = ByPath(Fs);
  EXPECT_TRUE(Entries.count("\\EFI\\MICROS~1\\Boot\\bootmgfw.efi"));
  EXPECT_FALSE(Entries.count("\\EFI\\Microsoft"));
}

TEST(FatVolume, DamagedVolumesAreRefusedWithTheReason) {
  struct Case {
    const char *Name;
    void (*Damage)(std::vector<uint8_t> *V);
    const char *Why;
  } Cases[] = {
      {"no boot signature", [](std::vector<uint8_t> *V) { (*V)[510] = 0; }, "signature"},
      {"zero sectors per cluster", [](std::vector<uint8_t> *V) { (*V)[0x0D] = 0; }, "sectors per cluster"},
      {"odd sector size", [](std::vector<uint8_t> *V) { (*V)[0x0B] = 0x01; (*V)[0x0C] = 0x03; }, "bytes per sector"},
      {"volume beyond its partition", [](std::vector<uint8_t> *V) { V->resize(V->size() / 2); }, "larger than its partition"},
      {"directory chain loops",
       [](std::vector<uint8_t> *V) {
         const uint32_t C = FirstCluster(*V, EntryOffset(*V, "EFI        "));
         // The directory's first cluster becomes its own successor, so the chain never comes to an
         // end mark.
         SetFat12(V, C, C);
       },
       "loops"},
      {"cluster outside the volume",
       [](std::vector<uint8_t> *V) {
         // The bytes set below make cluster 0x0EF0, or 3824: too high for this volume, yet under
         // the values FAT12 reserves for bad clusters and chain ends.
         const size_t E = EntryOffset(*V, "EFI        ");
         (*V)[E + 26] = 0xF0;
         (*V)[E + 27] = 0x0E;
       },
       "outside the volume"},
      {"file longer than its chain",
       [](std::vector<uint8_t> *V) { (*V)[EntryOffset(*V, "BOOTMGFWEFI") + 29] = 0x40; },
       "ends before its size"},
      {"free cluster inside a chain",
       [](std::vector<uint8_t> *V) {
         const size_t E = EntryOffset(*V, "BOOTMGFWEFI");
         (*V)[E + 29] = 0x40;  // 16 KiB: more than one cluster, so the chain must go on
         // A FAT entry of 0 means free, and data clusters start at 2, so the reader must refuse 0
         // as a link and not take it for the end.
         SetFat12(V, FirstCluster(*V, E), 0);
       },
       "outside the volume"},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> V = EspVolume();
    C.Damage(&V);
    emu::FileSystemDesc Fs;
    // A marker that the reader must leave alone when it fails.
    Fs.Label = u"kept";
    std::string Why;
    EXPECT_FALSE(emu::ReadFatVolume(V, &Fs, &Why)) << C.Name;
    EXPECT_NE(Why.find(C.Why), std::string::npos) << C.Name << ": " << Why;
    EXPECT_EQ(Fs.Label, u"kept") << C.Name;  // nothing half-read is handed out
  }
}

TEST(FatVolume, MachineFileServesThePartitionsVolume) {
  struct Case {
    const char *Name;
    int Partition;
    bool KeepDescribed;
    const char *Error;  // null: parses
  } Cases[] = {
      {"the ESP's volume with the described images over it", 0, true, nullptr},
      {"the ESP's volume alone", 0, false, nullptr},
      {"a partition without a FAT volume", 1, false, "partitions[1].files_from_volume"},
  };
  for (const Case &C : Cases) {
    json Doc = RecoveryMachine();
    json &Part = Doc["platform"]["disks"][0]["partitions"][C.Partition];
    Part["files_from_volume"] = true;
    // Without the described list the volume is the one source of files; the size check at the end
    // tells the two sources apart.
    if (!C.KeepDescribed) Part.erase("files");
    emu::MachineDescription D;
    std::string Error;
    const bool Parsed = emu::ParseMachineDescription(Doc.dump(), ZQ_SOURCE_DIR, &D, &Error);
    if (C.Error != nullptr) {
      EXPECT_FALSE(Parsed) << C.Name;
      EXPECT_NE(Error.find(C.Error), std::string::npos) << C.Name << ": " << Error;
      EXPECT_NE(Error.find("no readable FAT volume"), std::string::npos) << C.Name << ": " << Error;
      continue;
    }
    ASSERT_TRUE(Parsed) << C.Name << ": " << Error;
    // Both cases that parse use partition 0, so the index is fixed here.
    const auto &Fs = D.Hardware.Disks[0].Partitions[0].FileSystem;
    ASSERT_TRUE(Fs.has_value()) << C.Name;
    EXPECT_EQ(Fs->Label, u"ZQESP") << C.Name;
    const auto Entries = ByPath(*Fs);
    size_t Files = 0;
    for (const auto &[Path, E] : Entries) Files += E->Directory ? 0 : 1;
    EXPECT_EQ(Files, 2u) << C.Name;  // a described file takes the place of the volume's, not a second copy
    ASSERT_TRUE(Entries.count("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")) << C.Name;
    const size_t Size = Entries.at("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")->Data.size();
    if (C.KeepDescribed) EXPECT_GT(Size, 2u) << C.Name;  // the described PE image
    else EXPECT_EQ(Size, 2u) << C.Name;                  // the volume's "MZ"
  }
}

}  // namespace
