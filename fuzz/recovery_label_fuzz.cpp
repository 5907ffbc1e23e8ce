// Fuzzes the MBR / NTFS label scan of recovery discovery over a fake block device whose blocks are
// the fuzzer's bytes (a block beyond them reads as zeros). The device refuses (and the target
// traps on) a read that is not a whole number of blocks, runs past the last block or uses another
// media ID. A TRUE answer must name an examined entry's start and rest on the label in the image.
//   input: block size / 2 (2), last block (4), then the disk's bytes from block 0 on
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "recovery/recovery_target.h"

const EFI_GUID *gCallerId = &gRescuerCallerId;

using fuzz::Check;

namespace {

struct FakeDisk {
  EFI_BLOCK_IO_PROTOCOL Proto;  // first member: what the driver calls
  EFI_BLOCK_IO_MEDIA Media;
  const uint8_t *Image;
  size_t ImageSize;
  unsigned Reads;
};

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  FakeDisk *D = reinterpret_cast<FakeDisk *>(This);
  Check(++D->Reads <= 1 + 4 * 2);  // sector 0, then a boot sector and a record per entry
  Check(MediaId == D->Media.MediaId && Buffer != nullptr);
  const UINT32 Bs = D->Media.BlockSize;
  Check(BufferSize != 0 && BufferSize % Bs == 0);
  const uint64_t Blocks = BufferSize / Bs;
  if (Lba > D->Media.LastBlock || Blocks - 1 > D->Media.LastBlock - Lba) return EFI_INVALID_PARAMETER;
  uint8_t *Out = static_cast<uint8_t *>(Buffer);
  for (UINTN i = 0; i < BufferSize; ++i) {
    const uint64_t At = Lba * Bs + i;  // Lba <= 2^32, Bs <= 2^17: no overflow
    Out[i] = At < D->ImageSize ? D->Image[At] : 0;
  }
  return EFI_SUCCESS;
}

// The disk reads as the image followed by zeros: a label whose last bytes lie past the image's
// end still ends there.
bool ImageHoldsLabel(const uint8_t *Image, size_t Size) {
  static const uint8_t kLabel[24] = {'Z', 0, 'Q', 0, '_', 0, 'R', 0, 'E', 0, 'C', 0,
                                     'O', 0, 'V', 0, 'E', 0, 'R', 0, 'Y', 0, 0,   0};
  for (size_t i = 0; i < Size; ++i) {
    size_t k = 0;
    while (k < sizeof(kLabel) && (i + k < Size ? Image[i + k] : 0) == kLabel[k]) ++k;
    if (k == sizeof(kLabel)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const UINT32 BlockSize = In.Int<uint16_t>() * 2u;  // 0 .. 128 KiB: both sides of 512
  const UINT32 LastBlock = In.Int<uint32_t>();
  fuzz::Bytes Image(In.Rest(), In.RestSize());

  fuzz::StartPlatform();
  FakeDisk D;
  memset(&D, 0, sizeof(D));
  D.Proto.Media = &D.Media;
  D.Proto.ReadBlocks = ReadBlocks;
  D.Media.MediaId = 7;
  D.Media.MediaPresent = TRUE;
  D.Media.BlockSize = BlockSize;
  D.Media.LastBlock = LastBlock;
  D.Image = Image.Data();
  D.ImageSize = Image.Size();

  UINT32 Start = 0;
  if (FindLabelledRecoveryPartition(&D.Proto, &Start)) {
    Check(BlockSize != 0 && ImageHoldsLabel(Image.Data(), Image.Size()));
    // The partition table is read from the first 512 bytes of the disk, which span more than
    // one block when blocks are smaller; bytes past the image read as zeros.
    uint8_t Sector0[MBR_SECTOR_SIZE] = {};
    if (Image.Size() != 0) memcpy(Sector0, Image.Data(), Image.Size() < sizeof(Sector0) ? Image.Size() : sizeof(Sector0));
    bool Listed = false;
    for (size_t i = 0; i < MBR_PRIMARY_ENTRIES; ++i) {
      const size_t E = MBR_PARTITION_TABLE_OFFSET + i * MBR_PARTITION_ENTRY_SIZE;
      uint32_t S = 0;
      memcpy(&S, Sector0 + E + 8, 4);
      const uint8_t Type = Sector0[E + 4];
      Listed = Listed || (S == Start && S != 0 && (Type == 0x07 || Type == 0x83));
    }
    Check(Listed);
  }
  return 0;
}
