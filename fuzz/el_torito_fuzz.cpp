// Fuzzes the El Torito check over a fake block device whose blocks are the fuzzer's bytes. The
// medium's block size and last block come from the input and may change when the device reports
// a media change, as a drive does when a disc is swapped. The device refuses (and the target traps
// on) any read that is not exactly one block of the current medium, lies beyond its last block or
// uses a stale media ID; the buffer the driver hands in is filled completely, so a buffer smaller
// than a block is caught. A success must rest on a real boot record and bootable catalog.
//   input: block size (2), last block (4), media-change reads (1), changed block size (2),
//          changed last block (4), then block 17, then the block every other LBA reads
#include "bootmanager/legacy_options.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

struct FakeDisc {
  EFI_BLOCK_IO_PROTOCOL Proto;  // first member: what the driver calls
  EFI_BLOCK_IO_MEDIA Media;
  const uint8_t *Record;  // block 17
  size_t RecordSize;
  const uint8_t *Other;  // every other block
  size_t OtherSize;
  unsigned MediaChangedReads;
  UINT32 NextBlockSize;
  EFI_LBA NextLastBlock;
  unsigned Reads;
  EFI_LBA LastRead;
  bool CatalogReadValid;
};

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                             VOID *Buffer) {
  FakeDisc *D = reinterpret_cast<FakeDisc *>(This);
  Check(++D->Reads <= 4);
  if (D->MediaChangedReads > 0) {
    --D->MediaChangedReads;
    ++D->Media.MediaId;
    D->Media.BlockSize = D->NextBlockSize;
    D->Media.LastBlock = D->NextLastBlock;
    return EFI_MEDIA_CHANGED;
  }
  // A read the driver must never issue: it checked the medium just before.
  Check(MediaId == D->Media.MediaId);
  Check(BufferSize == D->Media.BlockSize && Lba <= D->Media.LastBlock && Buffer != nullptr);
  const uint8_t *Source = Lba == EL_TORITO_BOOT_RECORD_LBA ? D->Record : D->Other;
  const size_t Available = Lba == EL_TORITO_BOOT_RECORD_LBA ? D->RecordSize : D->OtherSize;
  const size_t Copy = Available < BufferSize ? Available : BufferSize;
  memset(Buffer, 0, BufferSize);
  if (Copy != 0) memcpy(Buffer, Source, Copy);
  D->LastRead = Lba;
  return EFI_SUCCESS;
}

// Byte I of a block as the device delivers it.
uint8_t BlockByte(const uint8_t *Source, size_t Available, size_t I) { return I < Available ? Source[I] : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const UINT32 BlockSize = In.Int<uint16_t>() * 2u;  // 0 .. 128 KiB, both sides of the limits
  const UINT32 LastBlock = In.Int<uint32_t>();
  const unsigned Changes = In.Int<uint8_t>() % 3;
  const UINT32 NextBlockSize = In.Int<uint16_t>() * 2u;
  const UINT32 NextLastBlock = In.Int<uint32_t>();
  const size_t Half = In.RestSize() / 2;
  fuzz::Bytes Record(In.Rest(), Half);
  fuzz::Bytes Other(In.Rest() + Half, In.RestSize() - Half);

  fuzz::StartPlatform();
  FakeDisc D;
  memset(&D, 0, sizeof(D));
  D.Proto.Media = &D.Media;
  D.Proto.ReadBlocks = ReadBlocks;
  D.Media.MediaId = 1;
  D.Media.RemovableMedia = TRUE;
  D.Media.MediaPresent = TRUE;
  D.Media.BlockSize = BlockSize;
  D.Media.LastBlock = LastBlock;
  D.Record = Record.Data();
  D.RecordSize = Record.Size();
  D.Other = Other.Data();
  D.OtherSize = Other.Size();
  D.MediaChangedReads = Changes;
  D.NextBlockSize = NextBlockSize;
  D.NextLastBlock = NextLastBlock;

  const EFI_STATUS Status = CheckElToritoMedium(&D.Proto);
  if (Status == EFI_SUCCESS) {
    // The final medium: a boot record in block 17 and a bootable catalog where it points.
    Check(D.Media.BlockSize >= EL_TORITO_MIN_BLOCK_SIZE && D.Media.BlockSize <= EL_TORITO_MAX_BLOCK_SIZE);
    static const char kId[] = "\0CD001\x01" "EL TORITO SPECIFICATION";
    for (size_t i = 1; i < sizeof(kId) - 1; ++i)
      if (i != 6) Check(BlockByte(D.Record, D.RecordSize, i) == static_cast<uint8_t>(kId[i]));
    UINT32 Catalog = 0;
    for (size_t i = 0; i < 4; ++i)
      Catalog |= static_cast<UINT32>(BlockByte(D.Record, D.RecordSize, EL_TORITO_CATALOG_POINTER_OFFSET + i)) << (8 * i);
    Check(Catalog <= D.Media.LastBlock && D.LastRead == Catalog);
    const uint8_t *C = Catalog == EL_TORITO_BOOT_RECORD_LBA ? D.Record : D.Other;
    const size_t CSize = Catalog == EL_TORITO_BOOT_RECORD_LBA ? D.RecordSize : D.OtherSize;
    Check(BlockByte(C, CSize, 0) == EL_TORITO_VALIDATION_HEADER && BlockByte(C, CSize, 30) == 0x55 &&
          BlockByte(C, CSize, 31) == 0xAA && BlockByte(C, CSize, 32) == EL_TORITO_BOOTABLE);
  } else {
    Check(Status == EFI_NOT_FOUND || Status == EFI_UNSUPPORTED || Status == EFI_VOLUME_CORRUPTED ||
          Status == EFI_MEDIA_CHANGED || Status == EFI_OUT_OF_RESOURCES);
  }
  return 0;
}
