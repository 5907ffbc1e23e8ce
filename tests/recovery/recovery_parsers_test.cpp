// The parsers of disk and drive bytes that recovery discovery and the self-encrypting drive check
// rely on, over exactly sized buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "recovery/recovery_target.h"
#include "recovery/self_encrypting.h"

namespace {

// An NTFS boot sector with the fields discovery reads.
std::vector<uint8_t> BootSector(uint16_t BytesPerSector, uint8_t SectorsPerCluster, uint64_t MftCluster,
                                uint16_t ClustersPerRecord) {
  std::vector<uint8_t> B(512, 0);
  std::memcpy(&B[3], "NTFS    ", 8);
  B[0x0B] = static_cast<uint8_t>(BytesPerSector);
  B[0x0C] = static_cast<uint8_t>(BytesPerSector >> 8);
  B[0x0D] = SectorsPerCluster;
  for (int i = 0; i < 8; ++i) B[0x30 + i] = static_cast<uint8_t>(MftCluster >> (8 * i));
  B[0x40] = static_cast<uint8_t>(ClustersPerRecord);
  B[0x41] = static_cast<uint8_t>(ClustersPerRecord >> 8);
  return B;
}

std::vector<uint8_t> Label() {
  std::vector<uint8_t> L;
  for (char C : std::string("ZQ_RECOVERY")) {
    L.push_back(static_cast<uint8_t>(C));
    L.push_back(0);
  }
  L.push_back(0);
  L.push_back(0);
  return L;
}

struct RecordCase {
  const char *Name;
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint64_t MftCluster;
  uint16_t V;
  uint64_t LastBlock;
  EFI_STATUS Status;
  uint64_t Lba;
  uint32_t Size;
};

}  // namespace

TEST(VolumeInformationRecord, LocationFromTheBootSector) {
  const uint64_t S = 2048;
  const RecordCase Cases[] = {
      // mkntfs's own layout: 4 KiB clusters, MFT at cluster 4, 1 KiB records (v = 0xF6).
      {"mkntfs", 512, 8, 4, 0xF6, 100000, EFI_SUCCESS, S + 32 + 3 * 2, 1024},
      {"4 KiB records", 512, 8, 4, 0xF4, 100000, EFI_SUCCESS, S + 32 + 3 * 8, 4096},
      {"largest record, 4 MiB", 512, 1, 16, 0xEA, 1u << 30, EFI_SUCCESS, S + 16 + 3 * 8192, 0x400000},
      {"shift 23 refused", 512, 1, 16, 0xE9, 1u << 30, EFI_NOT_FOUND, 0, 0},
      // v from 0x80 to 0xC0 is a shift of 64 or more: refused before it is used.
      {"shift 128", 512, 8, 4, 0x80, 100000, EFI_NOT_FOUND, 0, 0},
      {"shift 64", 512, 8, 4, 0xC0, 100000, EFI_NOT_FOUND, 0, 0},
      // A non-zero byte at 0x41 (v above 0x100) would be a negative shift.
      {"byte 0x41 set", 512, 8, 4, 0x01F6, 100000, EFI_NOT_FOUND, 0, 0},
      {"v = 0x100, one byte", 512, 8, 4, 0x100, 100000, EFI_SUCCESS, S + 32, 1},
      // v below 0x80: 1024 bytes spanning v / c sectors.
      {"small v", 512, 2, 4, 0x02, 100000, EFI_SUCCESS, S + 8 + 3 * 1, 1024},
      {"record beyond the last block", 512, 8, 4, 0xF6, S + 37, EFI_NOT_FOUND, 0, 0},
      {"record on the last block", 512, 8, 4, 0xF6, S + 38, EFI_SUCCESS, S + 38, 1024},
      {"no sectors per cluster", 512, 0, 4, 0xF6, 100000, EFI_INVALID_PARAMETER, 0, 0},
      {"no bytes per sector", 0, 8, 4, 0xF6, 100000, EFI_INVALID_PARAMETER, 0, 0},
      {"MFT cluster overflows", 512, 8, UINT64_MAX / 4, 0xF6, UINT64_MAX, EFI_NOT_FOUND, 0, 0},
  };
  for (const RecordCase &C : Cases) {
    const std::vector<uint8_t> B = BootSector(C.BytesPerSector, C.SectorsPerCluster, C.MftCluster, C.V);
    NTFS_RECORD_LOCATION L = {};
    EXPECT_EQ(LocateVolumeInformationRecord(B.data(), B.size(), S, C.LastBlock, &L), C.Status) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(L.Lba, C.Lba) << C.Name;
      EXPECT_EQ(L.RecordSize, C.Size) << C.Name;
    }
  }
  // A buffer too short for the fields is refused, not read past.
  const std::vector<uint8_t> Short(0x41, 0);
  NTFS_RECORD_LOCATION L = {};
  EXPECT_EQ(LocateVolumeInformationRecord(Short.data(), Short.size(), S, 100000, &L), EFI_INVALID_PARAMETER);
}

TEST(RecoveryLabel, FoundOnlyWhenAllBytesLieInsideTheBuffer) {
  const std::vector<uint8_t> L = Label();
  for (size_t At : {size_t(0), size_t(1), size_t(385), size_t(1000)}) {
    std::vector<uint8_t> B(1024, 0xAA);
    std::copy(L.begin(), L.end(), B.begin() + At);
    EXPECT_TRUE(ContainsRecoveryLabel(B.data(), B.size())) << At;
  }
  // The label at the very end, and cut by one byte.
  std::vector<uint8_t> End(100, 0);
  std::copy(L.begin(), L.end(), End.end() - 24);
  EXPECT_TRUE(ContainsRecoveryLabel(End.data(), End.size()));
  EXPECT_FALSE(ContainsRecoveryLabel(End.data(), End.size() - 1));
  // Without its NUL, or another label.
  std::vector<uint8_t> NoNul(L.begin(), L.end() - 2);
  NoNul.push_back('X');
  NoNul.push_back(0);
  EXPECT_FALSE(ContainsRecoveryLabel(NoNul.data(), NoNul.size()));
}

TEST(MbrPartitionEntry, OnlyNtfsAndType83WithAStart) {
  struct {
    uint8_t Type;
    uint32_t Start;
    bool Examined;
  } Cases[] = {{0x07, 2048, true}, {0x83, 63, true}, {0x0C, 2048, false}, {0x07, 0, false}, {0x00, 2048, false},
               {0xEE, 1, false}};
  for (auto &C : Cases) {
    uint8_t E[16] = {};
    E[4] = C.Type;
    std::memcpy(&E[8], &C.Start, 4);
    uint32_t Got = 0;
    EXPECT_EQ(IsRecoveryPartitionEntry(E, &Got) != FALSE, C.Examined) << int(C.Type) << " " << C.Start;
    if (C.Examined) EXPECT_EQ(Got, C.Start);
  }
}

namespace {

std::vector<uint8_t> ProtocolList(uint16_t Length, std::vector<uint8_t> Ids, size_t Size = 512) {
  std::vector<uint8_t> B(Size, 0);
  B[6] = static_cast<uint8_t>(Length >> 8);
  B[7] = static_cast<uint8_t>(Length);
  for (size_t i = 0; i < Ids.size() && 8 + i < Size; ++i) B[8 + i] = Ids[i];
  return B;
}

// Level 0 discovery with the given features (code, length, first data byte).
struct Feature {
  uint16_t Code;
  uint8_t Length;
  uint8_t First;
};
std::vector<uint8_t> Discovery(std::vector<Feature> Features, int64_t ReportedLength = -1) {
  std::vector<uint8_t> B(48, 0);
  for (const Feature &F : Features) {
    B.push_back(static_cast<uint8_t>(F.Code >> 8));
    B.push_back(static_cast<uint8_t>(F.Code));
    B.push_back(0x10);
    B.push_back(F.Length);
    std::vector<uint8_t> Data(F.Length, 0);
    if (F.Length > 0) Data[0] = F.First;
    B.insert(B.end(), Data.begin(), Data.end());
  }
  const uint32_t Len = ReportedLength < 0 ? static_cast<uint32_t>(B.size() - 4) : static_cast<uint32_t>(ReportedLength);
  for (int i = 0; i < 4; ++i) B[i] = static_cast<uint8_t>(Len >> (24 - 8 * i));
  B.resize(512, 0);
  return B;
}

}  // namespace

TEST(SupportedProtocolList, LengthIsBoundedByTheBuffer) {
  std::vector<uint8_t> B = ProtocolList(2, {0x00, 0x01});
  EXPECT_TRUE(SupportedProtocolsInclude(B.data(), B.size(), 0x01));
  B = ProtocolList(1, {0x00, 0x01});  // the list says one entry: protocol 1 is not listed
  EXPECT_FALSE(SupportedProtocolsInclude(B.data(), B.size(), 0x01));
  // The ID at byte 511 counts; a length of 0xFFFF never reads past the 512 bytes (ASan watches).
  B = ProtocolList(0xFFFF, {});
  B[511] = 0x01;
  EXPECT_TRUE(SupportedProtocolsInclude(B.data(), B.size(), 0x01));
  // Capped at 504 IDs even when the buffer is larger.
  B = ProtocolList(0xFFFF, {}, 600);
  B[8 + 504] = 0x01;
  EXPECT_FALSE(SupportedProtocolsInclude(B.data(), B.size(), 0x01));
  // A short answer held in a short buffer.
  B = ProtocolList(0xFFFF, {0x01}, 9);
  EXPECT_TRUE(SupportedProtocolsInclude(B.data(), B.size(), 0x01));
  EXPECT_FALSE(SupportedProtocolsInclude(B.data(), 7, 0x01));
}

TEST(Level0Discovery, FeatureChecks) {
  struct Case {
    const char *Name;
    std::vector<Feature> Features;
    bool Ssc;
    bool Locking;
  } Cases[] = {
      {"opal 2, locking on", {{0x0001, 12, 0x11}, {0x0002, 12, 0x03}, {0x0203, 16, 0}}, true, true},
      {"opal 1", {{0x0002, 12, 0x03}, {0x0200, 16, 0}}, true, true},
      {"enterprise", {{0x0100, 16, 0}, {0x0002, 12, 0x03}}, false, true},
      {"feature 0x0301", {{0x0301, 16, 0}}, true, false},
      {"feature 0x0302", {{0x0302, 4, 0}}, true, false},
      {"feature 0x0303 long", {{0x0303, 16, 0}}, true, false},
      {"feature 0x0303 short", {{0x0303, 15, 0}}, false, false},
      {"locking supported, not enabled", {{0x0203, 16, 0}, {0x0002, 12, 0x01}}, true, false},
      {"locking enabled, not supported", {{0x0203, 16, 0}, {0x0002, 12, 0x02}}, true, false},
      {"locking descriptor too short", {{0x0203, 16, 0}, {0x0002, 11, 0x03}}, true, false},
  };
  for (const Case &C : Cases) {
    const std::vector<uint8_t> B = Discovery(C.Features);
    EXPECT_EQ(Level0HasSscFeature(B.data(), B.size()) != FALSE, C.Ssc) << C.Name;
    EXPECT_EQ(Level0LockingEnabled(B.data(), B.size()) != FALSE, C.Locking) << C.Name;
  }
}

TEST(Level0Discovery, WalkStopsAtTheReportedLengthAndTheBuffer) {
  // The SSC descriptor lies beyond the reported length: not seen.
  std::vector<uint8_t> B = Discovery({{0x0002, 12, 0x03}, {0x0203, 16, 0}}, 48 + 16 - 4);
  EXPECT_TRUE(Level0LockingEnabled(B.data(), B.size()));
  EXPECT_FALSE(Level0HasSscFeature(B.data(), B.size()));
  // A descriptor that runs one byte past the reported length stops the walk.
  B = Discovery({{0x0203, 16, 0}}, 48 + 20 - 4 - 1);
  EXPECT_FALSE(Level0HasSscFeature(B.data(), B.size()));
  // A drive that reports 4 GiB: the walk ends at the 512-byte buffer, the descriptors in it count.
  B = Discovery({{0x0002, 12, 0x03}, {0x0203, 16, 0}}, 0xFFFFFFFF);
  EXPECT_TRUE(Level0HasSscFeature(B.data(), B.size()));
  // Descriptors that claim more than the buffer holds: nothing is read past it (ASan watches).
  std::vector<uint8_t> Full(512, 0);
  Full[0] = Full[1] = Full[2] = Full[3] = 0xFF;
  for (size_t At = 48; At + 4 <= Full.size(); At += 4) {
    Full[At] = 0x7F;
    Full[At + 3] = 0;  // empty descriptors to the end
  }
  Full[508] = 0x02;
  Full[509] = 0x03;
  Full[511] = 0xFF;  // the last one claims 255 bytes
  EXPECT_FALSE(Level0HasSscFeature(Full.data(), Full.size()));
  EXPECT_FALSE(Level0HasSscFeature(B.data(), 47));
}
