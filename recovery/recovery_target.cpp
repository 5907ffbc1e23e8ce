// Recovery target discovery on GPT and MBR disks.
#include "recovery/recovery_target.h"

#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/uefi_storage_security.h"
#include "recovery/legacy_marker.h"

namespace {

// "ZQ_RECOVERY" and a NUL, UCS-2 little-endian.
constexpr UINT8 kRecoveryLabel[RECOVERY_LABEL_PATTERN_SIZE] = {'Z', 0, 'Q', 0, '_', 0, 'R', 0, 'E', 0, 'C', 0,
                                                               'O', 0, 'V', 0, 'E', 0, 'R', 0, 'Y', 0, 0,   0};

constexpr UINT8 kSignatureTypeGuid = 2;  // hard-drive node signature type of a GPT partition
constexpr UINT8 kMbrTypeNtfs = 0x07;
constexpr UINT8 kMbrTypeLinux = 0x83;

// Boot-sector fields of an NTFS volume.
constexpr UINTN kNtfsBytesPerSector = 0x0B;   // UINT16
constexpr UINTN kNtfsSectorsPerCluster = 0x0D; // UINT8
constexpr UINTN kNtfsMftCluster = 0x30;       // UINT64
constexpr UINTN kNtfsClustersPerRecord = 0x40; // read as UINT16 with the byte after it
// One past the two-byte read at 0x40, the highest field used, so a boot sector of this length
// covers the four field reads.
constexpr UINTN kNtfsBootSectorFields = 0x42;  // bytes the location needs
// Records count from 0, so this is the fourth. It is multiplied by the record length in sectors to
// step from the start of the table.
constexpr UINT64 kVolumeInformationRecord = 3;

// Overflow-checked arithmetic on 64-bit block addresses.
bool AddChecked(UINT64 A, UINT64 B, UINT64 *Out) {
  // Comparing A with the room left above B cannot wrap. *Out is written only on success, and
  // because A and B are copies it may point at a variable passed as either of them.
  if (A > ~UINT64(0) - B) return false;
  *Out = A + B;
  return true;
}
bool MulChecked(UINT64 A, UINT64 B, UINT64 *Out) {
  // The zero test must come first because A is the divisor. With A zero the product is simply 0.
  if (A != 0 && B > ~UINT64(0) / A) return false;
  *Out = A * B;
  return true;
}

// A whole number of blocks covering Bytes (at least one block); 0 when it would overflow UINTN.
UINTN BlockRoundedSize(UINTN Bytes, UINT32 BlockSize) {
  if (BlockSize == 0) return 0;
  if (Bytes < BlockSize) return BlockSize;
  // A partly filled last block counts as a whole one: 1500 bytes in 512-byte blocks give 2 + 1 = 3
  // blocks, or 1536 bytes.
  const UINTN Blocks = Bytes / BlockSize + (Bytes % BlockSize != 0 ? 1 : 0);
  UINT64 Size = 0;
  if (!MulChecked(Blocks, BlockSize, &Size)) return 0;
  return static_cast<UINTN>(Size);
}

// Reads Size bytes (a multiple of the block size) at Lba into a new zeroed buffer of at least
// MinSize bytes.
EFI_STATUS ReadDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT64 Lba, UINTN Size, UINTN MinSize, PoolBuffer *Out) {
  // The buffer may be larger than the read. On a disk with blocks shorter than MinSize the tail
  // stays zero, so a parser can use fixed offsets up to MinSize without leaving the allocation.
  if (!Out->Allocate(Size < MinSize ? MinSize : Size)) return EFI_OUT_OF_RESOURCES;
  return BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Size, Out->Data());
}

// One primary partition entry of sector 0: TRUE when it holds the labelled recovery volume.
bool PartitionHoldsRecoveryLabel(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 StartLba) {
  const UINT32 BlockSize = BlockIo->Media->BlockSize;
  PoolBuffer BootSector;
  if (EFI_ERROR(ReadDiskBytes(BlockIo, StartLba, BlockSize, MBR_SECTOR_SIZE, &BootSector))) return false;
  NTFS_RECORD_LOCATION Record = {};
  // The boot sector is untrusted disk data, so the location is computed and bounded before a
  // second read is issued. A failure here means only that this entry is not the recovery volume.
  if (EFI_ERROR(LocateVolumeInformationRecord(BootSector.Data(), BootSector.Size(), StartLba,
                                              BlockIo->Media->LastBlock, &Record)))
    return false;
  // ReadBlocks takes whole blocks only. A 1024-byte record takes two 512-byte blocks, or one block
  // of 4096 bytes.
  const UINTN ReadSize = BlockRoundedSize(Record.RecordSize, BlockSize);
  if (ReadSize == 0) return false;
  PoolBuffer RecordBytes;
  if (EFI_ERROR(ReadDiskBytes(BlockIo, Record.Lba, ReadSize, 0, &RecordBytes))) return false;
  // The search covers the whole blocks read, which can reach past the record itself when blocks
  // are larger than it.
  return ContainsRecoveryLabel(RecordBytes.Data(), ReadSize);
}

// TRUE when a recovery boot manager opens for reading on this volume.
bool VolumeHoldsBootManager(EFI_HANDLE Handle) {
  auto *Fs = HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, gEfiSimpleFileSystemProtocolGuid);
  if (Fs == nullptr) return false;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == nullptr) return false;
  // From here on the root is open, so the loop leaves by break rather than by return and the Close
  // below runs on both outcomes.
  bool Found = false;
  const CHAR16 *const Names[] = {OS_BOOT_MANAGER_PATH, RECOVERY_BOOT_MANAGER_PATH};
  for (const CHAR16 *Name : Names) {
    EFI_FILE_PROTOCOL *File = nullptr;
    // Being able to open the file for reading is the whole test; its contents are not examined.
    // The handle is closed at once because only the answer is kept.
    if (!EFI_ERROR(Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0)) && File != nullptr) {
      File->Close(File);
      Found = true;
      break;
    }
  }
  Root->Close(Root);
  return Found;
}

}  // namespace

// ---- Pure parsers ------------------------------------------------------------------------------

BOOLEAN IsRecoveryPartitionEntry(const UINT8 *Entry, UINT32 *StartLba) {
  // In the 16-byte entry the system ID is byte 4 and the starting LBA is bytes 8 to 11. The table
  // begins at 0x1BE, so the LBA is not 4-byte aligned and needs the unaligned read.
  const UINT8 SystemId = Entry[4];
  const UINT32 Start = ReadUnaligned32(Entry + 8);
  // A start of 0 would point back at sector 0 itself. *StartLba is left untouched for a rejected
  // entry.
  if (Start == 0 || (SystemId != kMbrTypeNtfs && SystemId != kMbrTypeLinux)) return FALSE;
  *StartLba = Start;
  return TRUE;
}

EFI_STATUS LocateVolumeInformationRecord(const UINT8 *BootSector, UINTN BootSectorSize, UINT64 PartitionStart,
                                         UINT64 LastBlock, NTFS_RECORD_LOCATION *Location) {
  if (BootSector == nullptr || Location == nullptr || BootSectorSize < kNtfsBootSectorFields)
    return EFI_INVALID_PARAMETER;
  const UINT8 SectorsPerCluster = BootSector[kNtfsSectorsPerCluster];
  // With 0 sectors per cluster the product below would be 0 for whatever table position the volume
  // gives, placing the table at the partition start.
  if (SectorsPerCluster == 0) return EFI_INVALID_PARAMETER;
  UINT64 MftStart = 0;
  // For table cluster 786432, 8 sectors per cluster and a partition at 2048: 786432 x 8 = 6291456,
  // plus 2048 gives 6293504. Both steps are checked because the cluster number is a full 64-bit
  // value from the disk.
  if (!MulChecked(ReadUnaligned64(BootSector + kNtfsMftCluster), SectorsPerCluster, &MftStart) ||
      !AddChecked(MftStart, PartitionStart, &MftStart))
    return EFI_NOT_FOUND;

  // The clusters-per-record byte is read together with the byte after it: a value above 0x100
  // would make the shift negative, and one below 0xEA a record above 4 MiB. The shift is checked
  // before it is used.
  const UINT16 V = ReadUnaligned16(BootSector + kNtfsClustersPerRecord);
  UINT32 RecordSize = 0;
  UINT64 RecordSectors = 0;
  // A byte of 0xF6 followed by 0 reads as V = 0xF6: the shift is 0x100 - 0xF6 = 10, the record
  // 1024 bytes, and with 512-byte sectors it spans 2 of them.
  if (V >= 0x80) {
    if (V > 0x100) return EFI_NOT_FOUND;
    const UINT32 Shift = 0x100u - V;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so this test has to precede the
    // shift. The limit of 22 gives exactly the 4 MiB maximum.
    if (Shift > NTFS_MAX_RECORD_SHIFT) return EFI_NOT_FOUND;
    const UINT16 BytesPerSector = ReadUnaligned16(BootSector + kNtfsBytesPerSector);
    if (BytesPerSector == 0) return EFI_INVALID_PARAMETER;
    RecordSize = UINT32(1) << Shift;
    // This can be 0: a 1024-byte record with 4096-byte sectors leaves the address at the table
    // start. On a disk with 4096-byte blocks, the one block read there holds records 0 to 3,
    // including the wanted one.
    RecordSectors = RecordSize / BytesPerSector;
  } else {
    RecordSize = NTFS_SMALL_VALUE_RECORD_SIZE;
    RecordSectors = V / SectorsPerCluster;
  }

  UINT64 RecordLba = 0;
  // Continuing the example, 2 sectors x 3 = 6, and 6 + 6293504 gives LBA 6293510.
  if (!MulChecked(RecordSectors, kVolumeInformationRecord, &RecordLba) || !AddChecked(RecordLba, MftStart, &RecordLba))
    return EFI_NOT_FOUND;
  // LastBlock is itself a valid address, so a record starting exactly there is accepted. *Location
  // is filled only after this last check.
  if (RecordSize == 0 || RecordSize > NTFS_MAX_RECORD_SIZE || RecordLba > LastBlock) return EFI_NOT_FOUND;
  Location->Lba = RecordLba;
  Location->RecordSize = RecordSize;
  return EFI_SUCCESS;
}

BOOLEAN ContainsRecoveryLabel(const UINT8 *Buffer, UINTN Size) {
  if (Buffer == nullptr || Size < RECOVERY_LABEL_PATTERN_SIZE) return FALSE;
  // The offset moves by one byte, so the label need not be aligned. The NUL inside the pattern
  // rejects a longer name that merely begins with the label, while text in front of it does not
  // prevent a match.
  for (UINTN At = 0; At + RECOVERY_LABEL_PATTERN_SIZE <= Size; ++At)
    if (CompareMem(Buffer + At, kRecoveryLabel, RECOVERY_LABEL_PATTERN_SIZE) == 0) return TRUE;
  return FALSE;
}

BOOLEAN IsGptPartitionPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (Path == nullptr) return FALSE;
  // The walk passes over other nodes, and over hard-drive nodes with another signature type. A
  // path without a hard-drive node therefore gives FALSE.
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (!N.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    const auto *Hd = N.As<HARDDRIVE_DEVICE_PATH>();
    if (Hd != nullptr && Hd->SignatureType == kSignatureTypeGuid) return TRUE;
  }
  return FALSE;
}

BOOLEAN FindLabelledRecoveryPartition(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *StartLba) {
  // The helpers called below use Media and BlockSize without testing them for null or zero, so
  // this check guards them too.
  if (BlockIo == nullptr || StartLba == nullptr || BlockIo->Media == nullptr || BlockIo->Media->BlockSize == 0)
    return FALSE;
  PoolBuffer Sector0;
  if (EFI_ERROR(ReadDiskBytes(BlockIo, 0, BlockIo->Media->BlockSize, MBR_SECTOR_SIZE, &Sector0))) return FALSE;
  // Entries are tried in table order and the first labelled one wins. Entry 1 starts at 446 + 16 =
  // 462, and the fourth ends at byte 510, inside the 512 bytes guaranteed by the read above.
  for (UINTN i = 0; i < MBR_PRIMARY_ENTRIES; ++i) {
    UINT32 Start = 0;
    if (!IsRecoveryPartitionEntry(Sector0.Data() + MBR_PARTITION_TABLE_OFFSET + i * MBR_PARTITION_ENTRY_SIZE, &Start))
      continue;
    if (PartitionHoldsRecoveryLabel(BlockIo, Start)) {
      *StartLba = Start;
      return TRUE;
    }
  }
  return FALSE;
}

// ---- Handle variables --------------------------------------------------------------------------

EFI_STATUS ReadRecoveryHandleVariable(const CHAR16 *Name, EFI_HANDLE *Handle) {
  *Handle = nullptr;
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gVendorVariableGuid, &Attributes, &Size, &Value);
  // A stored value longer than 8 bytes arrives as this status, while a shorter one succeeds with a
  // smaller Size and is caught below. Both end in the same error.
  if (Status == EFI_BUFFER_TOO_SMALL) return EFI_BAD_BUFFER_SIZE;
  if (EFI_ERROR(Status)) return Status;
  if (Size != sizeof(Value)) return EFI_BAD_BUFFER_SIZE;
  *Handle = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(Value));
  return EFI_SUCCESS;
}

EFI_STATUS WriteRecoveryHandleVariable(const CHAR16 *Name, EFI_HANDLE Handle) {
  // Widening to 64 bits keeps the stored size at 8 bytes whatever the pointer width, which the
  // reader insists on.
  const UINT64 Value = reinterpret_cast<UINTN>(Handle);
  return SetVariableReportingFailure(Name, &gVendorVariableGuid, RECOVERY_HANDLE_ATTRIBUTES, sizeof(Value), &Value);
}

// ---- Discovery ---------------------------------------------------------------------------------

BOOLEAN IsGptPartition(EFI_HANDLE Handle) {
  return IsGptPartitionPath(HandleDevicePath(Handle), DEVICE_PATH_MAX_SIZE);
}

namespace {

// A handle search's failure that is more than "none there".
VOID NoteSearchFailure(EFI_STATUS Status, EFI_STATUS *SearchStatus) {
  // *SearchStatus is not written on success or on EFI_NOT_FOUND, so a caller that passes it must
  // initialise it first.
  if (SearchStatus != nullptr && Status != EFI_NOT_FOUND) *SearchStatus = Status;
}

}  // namespace

BOOLEAN FindGptRecoveryTarget(EFI_STATUS *SearchStatus) {
  HandleBuffer Volumes(gEfiSimpleFileSystemProtocolGuid);
  if (EFI_ERROR(Volumes.Status())) {
    NoteSearchFailure(Volumes.Status(), SearchStatus);
    return FALSE;
  }
  for (UINTN i = 0; i < Volumes.Count(); ++i) {
    // The device path test runs first, so only volumes on GPT partitions are opened. The first
    // match ends the search.
    if (!IsGptPartition(Volumes[i]) || !VolumeHoldsBootManager(Volumes[i])) continue;
    TraceInfoAtPath(HandleDevicePath(Volumes[i]), "recovery target: GPT partition with a recovery boot manager");
    // A target that cannot be recorded cannot be launched: the search reports it as not found.
    return EFI_ERROR(WriteRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE, Volumes[i])) ? FALSE : TRUE;
  }
  return FALSE;
}

BOOLEAN FindMbrRecoveryTarget(EFI_STATUS *SearchStatus) {
  // Clearing comes before the disks are listed, so the early returns below cannot leave an LBA
  // from a previous search behind.
  UpdateLegacyRecoveryMarker(LegacyMarkerClear, 0);  // a platform without a legacy region has no marker
  HandleBuffer Disks(gEfiBlockIoProtocolGuid);
  if (EFI_ERROR(Disks.Status())) {
    NoteSearchFailure(Disks.Status(), SearchStatus);
    return FALSE;
  }
  // Remembered but not stored yet, because a labelled partition on a later disk takes precedence.
  EFI_HANDLE Fallback = nullptr;
  for (UINTN i = 0; i < Disks.Count(); ++i) {
    const EFI_HANDLE Handle = Disks[i];
    VOID *DiskInfo = nullptr;
    const EFI_STATUS InfoStatus = gBS->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, &DiskInfo);
    // Only the status matters here: success and EFI_UNSUPPORTED both let the handle through, and
    // other errors skip it.
    if (EFI_ERROR(InfoStatus) && InfoStatus != EFI_UNSUPPORTED) continue;
    auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
    if (BlockIo == nullptr) continue;

    VOID *Security = nullptr;
    // The null test keeps the first candidate and avoids further protocol queries once there is
    // one. This runs before the label scan, whose failure moves on to the next handle.
    if (Fallback == nullptr && !IsGptPartition(Handle) &&
        !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiStorageSecurityCommandProtocolGuid, &Security)))
      Fallback = Handle;

    UINT32 StartLba = 0;
    if (!FindLabelledRecoveryPartition(BlockIo, &StartLba)) continue;
    UpdateLegacyRecoveryMarker(LegacyMarkerSetLba, StartLba);
    TraceInfoAtPath(HandleDevicePath(Handle), "recovery target: MBR partition labelled for recovery at LBA %u", StartLba);
    return EFI_ERROR(WriteRecoveryHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE, Handle)) ? FALSE : TRUE;
  }
  if (Fallback == nullptr) {
    TraceInfo("recovery target: none on the GPT volumes or MBR disks");
    return FALSE;
  }
  // The fallback has no partition start to report, so the marker stays as cleared at the
  // beginning. It uses the same variable as a labelled disk.
  TraceInfoAtPath(HandleDevicePath(Fallback), "recovery target: self-encrypting non-GPT disk (no label found)");
  return EFI_ERROR(WriteRecoveryHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE, Fallback)) ? FALSE : TRUE;
}
