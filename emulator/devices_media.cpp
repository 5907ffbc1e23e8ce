// Builders for what emulated media hold: PE headers, device-path nodes, partition layouts and the
// MBR / GPT bytes of a disk.
#include <cstring>
#include <stdexcept>

#include "emulator/boot_state.h"
#include "emulator/devices_internal.h"
#include "platform/device_path.h"

namespace emu {

// ---- PE headers ---------------------------------------------------------------------------

std::vector<uint8_t> BuildPeImage(uint16_t Machine, uint16_t Subsystem, size_t Size, uint16_t Magic) {
  constexpr size_t kPeOffset = 0x80;
  // Magic 0 means choose by machine: 0x014C (32-bit x86) gets PE32, anything else PE32+. An
  // explicit value is kept even if it does not suit the machine.
  if (Magic == 0) Magic = Machine == 0x014C ? 0x10B : 0x20B;
  const bool Plus = Magic == 0x20B;
  // Both sizes include 16 data directories of 8 bytes: 112 + 128 = 240 for PE32+, 96 + 128 = 224
  // for PE32.
  const uint16_t OptionalSize = Plus ? 240 : 224;
  const size_t HeadersEnd = kPeOffset + 4 + 20 + OptionalSize;
  // A small Size is raised to the header length, 392 bytes for PE32+ or 376 for PE32, which keeps
  // the fixed-offset writes below in bounds.
  std::vector<uint8_t> B(std::max(Size, HeadersEnd), 0);
  auto Put16 = [&B](size_t At, uint16_t V) {
    B[At] = static_cast<uint8_t>(V);
    B[At + 1] = static_cast<uint8_t>(V >> 8);
  };
  auto Put32 = [&B](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * i));
  };
  B[0] = 'M';
  B[1] = 'Z';
  Put32(0x3C, kPeOffset);
  std::memcpy(&B[kPeOffset], "PE\0\0", 4);
  const size_t Coff = kPeOffset + 4;
  Put16(Coff + 0, Machine);
  Put16(Coff + 2, 0);  // no sections: headers only
  Put16(Coff + 16, OptionalSize);
  Put16(Coff + 18, Plus ? 0x0022 : 0x0102);  // executable image; large-address aware / 32-bit machine
  const size_t Opt = Coff + 20;
  Put16(Opt + 0, Magic);
  // Offsets 32 to 68 are the same in both formats. Only the stack and heap sizes after them widen,
  // which moves the directory count from 92 to 108.
  Put32(Opt + 32, 0x1000);                      // section alignment
  Put32(Opt + 36, 0x200);                       // file alignment
  Put32(Opt + 56, 0x1000);                      // size of image
  Put32(Opt + 60, static_cast<uint32_t>(HeadersEnd));  // size of headers
  Put16(Opt + 68, Subsystem);
  Put32(Opt + (Plus ? 108 : 92), 16);           // number of data directories
  return B;
}

// ---- Device-path nodes --------------------------------------------------------------------

namespace paths {

// Copies the node's memory as it stands, so T must be a packed, trivially copyable structure.
template <typename T>
std::vector<uint8_t> Bytes(const T &Node) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(&Node);
  return std::vector<uint8_t>(P, P + sizeof Node);
}

template <typename T>
T Header(uint8_t Type, uint8_t SubType) {
  T N;
  // Zeroing first means a builder sets only the fields it cares about; the rest, such as the tail
  // of a MAC address field, stay zero.
  std::memset(&N, 0, sizeof N);
  N.Header.Type = Type;
  N.Header.SubType = SubType;
  SetNodeLength(&N.Header, sizeof N);
  return N;
}

std::vector<uint8_t> PciRoot(uint32_t Uid) {
  auto N = Header<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  // The low half, 0x41D0, is the packed form of "PNP", and the high half, 0x0A03, is the product
  // number.
  N.HID = 0x0A0341D0;  // EISA id PNP0A03
  N.UID = Uid;
  return Bytes(N);
}
std::vector<uint8_t> Pci(uint8_t Device, uint8_t Function) {
  auto N = Header<PCI_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  N.Device = Device;
  N.Function = Function;
  return Bytes(N);
}
std::vector<uint8_t> Sata(uint16_t Port) {
  auto N = Header<SATA_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  N.HBAPortNumber = Port;
  // 0xFFFF says that the drive is attached directly, without a port multiplier.
  N.PortMultiplierPortNumber = 0xFFFF;
  N.Lun = 0;
  return Bytes(N);
}
std::vector<uint8_t> Nvme(uint32_t NamespaceId, uint64_t Eui) {
  auto N = Header<NVME_NAMESPACE_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  N.NamespaceId = NamespaceId;
  N.NamespaceUuid = Eui;
  return Bytes(N);
}
std::vector<uint8_t> Usb(uint8_t Port, uint8_t Interface) {
  auto N = Header<USB_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  N.ParentPortNumber = Port;
  N.InterfaceNumber = Interface;
  return Bytes(N);
}
std::vector<uint8_t> Mac(const uint8_t Address[6], uint8_t IfType) {
  auto N = Header<MAC_ADDR_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  std::memcpy(N.MacAddress, Address, 6);
  N.IfType = IfType;
  return Bytes(N);
}
std::vector<uint8_t> Ipv4() {
  auto N = Header<IPv4_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  N.Protocol = 0;
  return Bytes(N);
}
std::vector<uint8_t> Ipv6() {
  // Addresses still unknown, as a network stack publishes the node before configuration: a
  // 64-bit prefix length is the only field that is set.
  auto N = Header<IPv6_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
  N.PrefixLength = 64;
  return Bytes(N);
}
std::vector<uint8_t> Uri() {
  // A bare 4-byte header with no URI text behind it, so the length is written by hand as {4, 0}.
  EFI_DEVICE_PATH_PROTOCOL N = {MESSAGING_DEVICE_PATH, MSG_URI_DP, {4, 0}};
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&N), reinterpret_cast<const uint8_t *>(&N) + 4);
}
std::vector<uint8_t> HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, const uint8_t Signature[16],
                               uint8_t Format, uint8_t SignatureType) {
  auto N = Header<HARDDRIVE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  N.PartitionNumber = Number;
  N.PartitionStart = Start;
  N.PartitionSize = Size;
  // Always reads 16 bytes, so a caller with a 4-byte MBR signature must pass it padded to 16.
  std::memcpy(N.Signature, Signature, 16);
  N.MBRType = Format;
  N.SignatureType = SignatureType;
  return Bytes(N);
}
std::vector<uint8_t> FvVolume(const EFI_GUID &Name) {
  auto N = Header<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP);
  N.FvFileName = Name;
  return Bytes(N);
}
std::vector<uint8_t> MemoryMapped(uint32_t Type, uint64_t Start, uint64_t End) {
  auto N = Header<MEMMAP_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  N.MemoryType = Type;
  N.StartingAddress = Start;
  N.EndingAddress = End;
  return Bytes(N);
}
// The other builders return a single node without a terminator; this one has to come last to close
// a path.
std::vector<uint8_t> End() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

}  // namespace paths

// ---- Identities derived from ids ------------------------------------------------------------

uint64_t IdHash(const std::string &Text) {
  // 64-bit FNV-1a: xor the byte in, then multiply, wrapping at 64 bits. The unsigned char keeps
  // bytes from 0x80 up from being sign-extended. Changing this changes every derived signature and
  // GUID.
  uint64_t H = 0xcbf29ce484222325ull;
  for (unsigned char C : Text) H = (H ^ C) * 0x100000001b3ull;
  return H;
}

EFI_GUID DerivedGuid(const std::string &Text) {
  // Two hashes supply the 128 bits. If A is 0x1122334455667788, Data1 is 0x11223344, Data2 is
  // 0x5566 and Data3 is 0x4788, where the leading 4 marks a version 4 GUID.
  uint64_t A = IdHash(Text), B = IdHash(Text + "#");
  EFI_GUID G;
  G.Data1 = static_cast<uint32_t>(A >> 32);
  G.Data2 = static_cast<uint16_t>(A >> 16);
  G.Data3 = static_cast<uint16_t>((A & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) G.Data4[i] = static_cast<uint8_t>(B >> (8 * i));
  // Forces the top two bits to 10, the standard GUID variant; 0xFF becomes 0xBF.
  G.Data4[0] = static_cast<uint8_t>((G.Data4[0] & 0x3F) | 0x80);
  return G;
}

// An all-zero GUID in a description means "not given", and the callers then substitute a derived
// or default one.
bool IsZeroGuid(const EFI_GUID &G) {
  static const EFI_GUID Zero = {};
  return std::memcmp(&G, &Zero, sizeof G) == 0;
}

// ---- Partition layout -----------------------------------------------------------------------

namespace {

constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;

uint64_t GptEntryBlocks(uint32_t BlockSize) {
  // Rounds 16384 bytes up to whole blocks: 32 at a block size of 512, 4 at 4096.
  return (uint64_t(kGptEntries) * kGptEntrySize + BlockSize - 1) / BlockSize;
}

const EFI_GUID kBasicDataGuid = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

}  // namespace

// On a CD-ROM, 512 is taken as the unset default and becomes 2048; any other size is kept.
uint32_t EffectiveBlockSize(const DiskDesc &D) { return D.Cdrom && D.BlockSize == 512 ? 2048 : D.BlockSize; }

PartitionScheme EffectiveScheme(const DiskDesc &D) { return D.Scheme; }

uint32_t EffectiveMbrSignature(const DiskDesc &D) {
  if (D.MbrSignature != 0) return D.MbrSignature;
  uint32_t S = static_cast<uint32_t>(IdHash("mbr:" + D.Id));
  // Zero stands for "not given" in the description, so a hash that comes out as zero is replaced
  // by 1.
  return S != 0 ? S : 1;
}

EFI_GUID EffectiveDiskGuid(const DiskDesc &D) { return IsZeroGuid(D.DiskGuid) ? DerivedGuid("disk:" + D.Id) : D.DiskGuid; }

EFI_GUID EffectivePartitionGuid(const DiskDesc &D, size_t Index) {
  const PartitionDesc &P = D.Partitions[Index];
  // The number in the text starts at 1. Because it depends on the list position, reordering
  // partitions changes their derived GUIDs.
  return IsZeroGuid(P.UniqueGuid) ? DerivedGuid("part:" + D.Id + ":" + std::to_string(Index + 1)) : P.UniqueGuid;
}

bool LayoutDisk(const DiskDesc &D, DiskLayout *Out, std::string *Error) {
  // Built in a local and moved to *Out only at the end, so a failed layout leaves *Out as it was.
  DiskLayout L;
  L.BlockSize = EffectiveBlockSize(D);
  // Clearing the lowest set bit leaves zero only for a power of two: 3072 & 3071 is 2048, so 3072
  // is refused.
  if (L.BlockSize < 512 || (L.BlockSize & (L.BlockSize - 1)) != 0) {
    *Error = "block size " + std::to_string(L.BlockSize) + " is not a power of two of at least 512";
    return false;
  }
  const PartitionScheme Scheme = EffectiveScheme(D);
  if (Scheme == PartitionScheme::None && !D.Partitions.empty()) {
    *Error = "partitions need a scheme (\"gpt\" or \"mbr\")";
    return false;
  }
  if (Scheme == PartitionScheme::Mbr && D.Partitions.size() > 4) {
    *Error = "an MBR holds at most 4 primary partitions";
    return false;
  }
  if (Scheme == PartitionScheme::Gpt && D.Partitions.size() > kGptEntries) {
    *Error = "a GPT holds at most 128 partitions here";
    return false;
  }
  // Blocks per MiB, 2048 at a block size of 512. The minimum of 1 prevents a division by zero
  // below when a block is larger than 1 MiB.
  const uint64_t Align = std::max<uint64_t>(1, (1024 * 1024) / L.BlockSize);
  const uint64_t EntryBlocks = GptEntryBlocks(L.BlockSize);
  // A GPT occupies block 0 (protective MBR), block 1 (header) and the entries, so the first usable
  // block is 34 at 512 bytes and 6 at 4096.
  uint64_t FirstUsable = Scheme == PartitionScheme::Gpt ? 2 + EntryBlocks : 1;
  uint64_t Next = std::max(FirstUsable, Align);
  uint64_t MaxEnd = FirstUsable;
  for (size_t i = 0; i < D.Partitions.size(); ++i) {
    const PartitionDesc &P = D.Partitions[i];
    if (P.Blocks == 0) {
      *Error = "partitions[" + std::to_string(i) + "]: no size (\"blocks\" or \"size_mib\")";
      return false;
    }
    // StartLba 0 asks for automatic placement at the next MiB boundary: with 512-byte blocks, Next
    // 3048 gives 4096. Next follows the partition listed before, not the furthest one, so the
    // overlap check below matters for automatic starts too.
    uint64_t Start = P.StartLba != 0 ? P.StartLba : (Next + Align - 1) / Align * Align;
    if (Start < FirstUsable) {
      *Error = "partitions[" + std::to_string(i) + "]: starts at " + std::to_string(Start) +
               ", inside the partition table (first usable block " + std::to_string(FirstUsable) + ")";
      return false;
    }
    for (size_t j = 0; j < L.Partitions.size(); ++j) {
      const auto &Q = L.Partitions[j];
      // The ranges are half-open, so partitions that merely touch, such as 2048 to 4096 and one
      // starting at 4096, are accepted.
      if (Start < Q.first + Q.second && Q.first < Start + P.Blocks) {
        *Error = "partitions[" + std::to_string(i) + "]: overlaps partitions[" + std::to_string(j) + "]";
        return false;
      }
    }
    // An MBR entry stores start and count in 32 bits each, and MbrEntry would silently cut off
    // anything above.
    if (Scheme == PartitionScheme::Mbr && (Start > 0xFFFFFFFFull || P.Blocks > 0xFFFFFFFFull)) {
      *Error = "partitions[" + std::to_string(i) + "]: beyond what an MBR entry can address";
      return false;
    }
    L.Partitions.emplace_back(Start, P.Blocks);
    Next = Start + P.Blocks;
    // Kept apart from Next because explicit starts may be listed out of disk order.
    MaxEnd = std::max(MaxEnd, Next);
  }
  // The backup GPT at the end of the disk needs its entries plus one header block, 33 blocks at
  // 512 bytes.
  uint64_t Needed = MaxEnd + (Scheme == PartitionScheme::Gpt ? EntryBlocks + 1 : 0);
  if (D.Blocks != 0) {
    if (D.Blocks < Needed) {
      *Error = "blocks " + std::to_string(D.Blocks) + " is too small for the partitions (needs " +
               std::to_string(Needed) + ")";
      return false;
    }
    L.Blocks = D.Blocks;
  } else {
    // Without a given size, an empty disk gets 64 MiB (131072 blocks of 512), and a partitioned
    // one gets what it needs plus about 1 MiB.
    L.Blocks = D.Partitions.empty() ? (64ull * 1024 * 1024) / L.BlockSize : Needed + Align;
  }
  // One MBR block, two headers and two entry arrays: 67 blocks at 512 bytes. With fewer, the
  // primary and backup tables would overlap.
  if (Scheme == PartitionScheme::Gpt && L.Blocks < 2 * EntryBlocks + 3) {
    *Error = "too few blocks for a GPT";
    return false;
  }
  *Out = std::move(L);
  return true;
}

// ---- Disk images ------------------------------------------------------------------------------

void DiskImage::Write(uint64_t ByteOffset, const uint8_t *Data, size_t Size) {
  while (Size > 0) {
    uint64_t Lba = ByteOffset / BlockSize;
    size_t In = static_cast<size_t>(ByteOffset % BlockSize);
    // Cuts the data at block boundaries: 600 bytes at offset 500 with 512-byte blocks go out as
    // 12, 512 and 76.
    size_t N = std::min<size_t>(Size, BlockSize - In);
    // Whatever was written before reaching the end stays in place.
    if (Lba >= BlockCount) return;  // past the end of the medium: dropped
    auto &Block = Blocks[Lba];
    // A new map entry starts empty. Filling it to a whole block keeps the bytes around a partial
    // write zero, and ReadBlock copies a full BlockSize from every stored block.
    if (Block.empty()) Block.assign(BlockSize, 0);
    std::memcpy(Block.data() + In, Data, N);
    ByteOffset += N;
    Data += N;
    Size -= N;
  }
}

// Out must have room for BlockSize bytes. Lba is not compared with BlockCount; a block past the
// end simply is not in the map and reads as zeros.
void DiskImage::ReadBlock(uint64_t Lba, uint8_t *Out) const {
  auto It = Blocks.find(Lba);
  if (It == Blocks.end()) {
    std::memset(Out, 0, BlockSize);
  } else {
    std::memcpy(Out, It->second.data(), BlockSize);
  }
}

namespace {

void PutLe(std::vector<uint8_t> &B, size_t At, uint64_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

void MbrEntry(std::vector<uint8_t> &S, int Index, uint8_t Status, uint8_t Type, uint64_t Start, uint64_t Count) {
  // Four 16-byte entries from 0x1BE (446) end at 510, right where the boot signature goes, so
  // Index must be 0 to 3.
  size_t E = 0x1BE + 16 * Index;
  S[E] = Status;
  S[E + 1] = 0xFE;  // CHS fields: beyond CHS addressing
  S[E + 2] = 0xFF;
  S[E + 3] = 0xFF;
  S[E + 4] = Type;
  S[E + 5] = 0xFE;
  S[E + 6] = 0xFF;
  S[E + 7] = 0xFF;
  PutLe(S, E + 8, Start, 4);
  PutLe(S, E + 12, Count, 4);
}

std::vector<uint8_t> GptHeader(const DiskLayout &L, const EFI_GUID &DiskGuid, uint64_t MyLba, uint64_t AltLba,
                               uint64_t EntriesLba, uint32_t EntriesCrc, uint64_t FirstUsable, uint64_t LastUsable) {
  std::vector<uint8_t> H(L.BlockSize, 0);
  std::memcpy(H.data(), "EFI PART", 8);
  PutLe(H, 8, 0x00010000, 4);
  PutLe(H, 12, 92, 4);
  PutLe(H, 24, MyLba, 8);
  PutLe(H, 32, AltLba, 8);
  PutLe(H, 40, FirstUsable, 8);
  PutLe(H, 48, LastUsable, 8);
  std::memcpy(&H[56], &DiskGuid, 16);
  PutLe(H, 72, EntriesLba, 8);
  PutLe(H, 80, kGptEntries, 4);
  PutLe(H, 84, kGptEntrySize, 4);
  PutLe(H, 88, EntriesCrc, 4);
  // The checksum must come last: it covers the first 92 bytes with its own field still zero, so
  // any field set afterwards would invalidate it.
  PutLe(H, 16, Crc32(H.data(), 92), 4);
  return H;
}

}  // namespace

void BuildDiskImage(const DiskDesc &D, const DiskLayout &L, DiskImage *Image) {
  Image->BlockSize = L.BlockSize;
  Image->BlockCount = L.Blocks;
  Image->Blocks.clear();
  const PartitionScheme Scheme = EffectiveScheme(D);
  if (Scheme == PartitionScheme::Mbr) {
    // The sector is 512 bytes even when blocks are larger, and Write leaves the rest of block 0
    // zero.
    std::vector<uint8_t> S(512, 0);
    PutLe(S, 0x1B8, EffectiveMbrSignature(D), 4);
    for (size_t i = 0; i < D.Partitions.size(); ++i)
      MbrEntry(S, static_cast<int>(i), D.Partitions[i].Active ? 0x80 : 0x00, D.Partitions[i].MbrType,
               L.Partitions[i].first, L.Partitions[i].second);
    S[510] = 0x55;
    S[511] = 0xAA;
    Image->Write(0, S.data(), S.size());
  } else if (Scheme == PartitionScheme::Gpt) {
    std::vector<uint8_t> S(512, 0);
    // The protective entry covers everything after block 0, capped at what 32 bits hold, so tools
    // that know only MBR see the disk as occupied.
    MbrEntry(S, 0, 0x00, 0xEE, 1, std::min<uint64_t>(L.Blocks - 1, 0xFFFFFFFFull));
    S[510] = 0x55;
    S[511] = 0xAA;
    Image->Write(0, S.data(), S.size());

    // All 128 entries are built, used or not, since the checksum and both written copies cover the
    // whole array.
    std::vector<uint8_t> Entries(size_t(kGptEntries) * kGptEntrySize, 0);
    for (size_t i = 0; i < D.Partitions.size(); ++i) {
      const PartitionDesc &P = D.Partitions[i];
      size_t E = i * kGptEntrySize;
      EFI_GUID Type = IsZeroGuid(P.TypeGuid) ? kBasicDataGuid : P.TypeGuid;
      EFI_GUID Unique = EffectivePartitionGuid(D, i);
      std::memcpy(&Entries[E], &Type, 16);
      std::memcpy(&Entries[E + 16], &Unique, 16);
      PutLe(Entries, E + 32, L.Partitions[i].first, 8);
      // GPT stores the last block inclusively: start 2048 with 2048 blocks gives 4095.
      PutLe(Entries, E + 40, L.Partitions[i].first + L.Partitions[i].second - 1, 8);
      PutLe(Entries, E + 48, P.Attributes, 8);
      // The name field has 36 two-byte units, from offset 56 to the end of the entry at 128.
      // Longer names are cut, and a full one has no terminator.
      for (size_t c = 0; c < P.Name.size() && c < 36; ++c) PutLe(Entries, E + 56 + 2 * c, P.Name[c], 2);
    }
    const uint32_t EntriesCrc = Crc32(Entries.data(), Entries.size());
    const uint64_t EntryBlocks = GptEntryBlocks(L.BlockSize);
    const uint64_t Last = L.Blocks - 1;
    // With 131072 blocks of 512, Last is 131071, the backup entries start at 131039 and the last
    // usable block is 131038.
    const uint64_t FirstUsable = 2 + EntryBlocks, LastUsable = Last - 1 - EntryBlocks;
    const EFI_GUID DiskGuid = EffectiveDiskGuid(D);
    Image->Write(uint64_t(2) * L.BlockSize, Entries.data(), Entries.size());
    Image->Write((Last - EntryBlocks) * L.BlockSize, Entries.data(), Entries.size());
    std::vector<uint8_t> Primary = GptHeader(L, DiskGuid, 1, Last, 2, EntriesCrc, FirstUsable, LastUsable);
    // The backup swaps the own and alternate positions and points to its own entry array, so it
    // needs a separate header checksum; the entries checksum is shared.
    std::vector<uint8_t> Backup = GptHeader(L, DiskGuid, Last, 1, Last - EntryBlocks, EntriesCrc, FirstUsable, LastUsable);
    Image->Write(uint64_t(1) * L.BlockSize, Primary.data(), Primary.size());
    Image->Write(Last * L.BlockSize, Backup.data(), Backup.size());
  }
  // Raw bytes go in after the tables and may overwrite them. Partition data is addressed from the
  // partition's start, disk data from block 0, and the disk's own bytes win where both overlap.
  for (size_t i = 0; i < D.Partitions.size(); ++i)
    for (const RawBytes &R : D.Partitions[i].Raw)
      Image->Write((L.Partitions[i].first + R.Lba) * L.BlockSize, R.Data.data(), R.Data.size());
  for (const RawBytes &R : D.Raw) Image->Write(R.Lba * L.BlockSize, R.Data.data(), R.Data.size());
}

// ---- File trees ---------------------------------------------------------------------------------

FileSystemDesc &FileSystemDesc::AddFile(const std::string &Path, std::vector<uint8_t> Data) {
  // The flag is false for a file and true for a directory; returning *this lets calls be chained.
  Entries.push_back({Path, false, std::move(Data)});
  return *this;
}

FileSystemDesc &FileSystemDesc::AddDirectory(const std::string &Path) {
  Entries.push_back({Path, true, {}});
  return *this;
}

std::vector<std::string> SplitFilePath(const std::string &Path) {
  std::vector<std::string> Parts;
  std::string Cur;
  for (char C : Path) {
    if (C == '\\' || C == '/') {
      // Empty parts are dropped, so leading, doubled and trailing separators do not matter:
      // "/EFI//BOOT/" gives EFI and BOOT, and "/" gives an empty list.
      if (!Cur.empty()) Parts.push_back(Cur);
      Cur.clear();
    } else {
      Cur.push_back(C);
    }
  }
  // The last part has no separator after it to push it.
  if (!Cur.empty()) Parts.push_back(Cur);
  return Parts;
}

}  // namespace emu
