// Disks with an encrypted volume, and the preparations for booting them (see encrypted_volume.h).
#include "bootmanager/encrypted_volume.h"

#include "bootmanager/device_expansion.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/boot_load_option.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/pcd.h"
#include "platform/services.h"

namespace {

// The table ends at 0x1BE + 4 * 16 = 510, so it lies within the 512-byte minimum block that
// DiskHasEncryptedVolume demands before it reads an entry.
constexpr UINTN MBR_PARTITION_TABLE_OFFSET = 0x1BE;
constexpr UINTN MBR_ENTRY_SIZE = 16;
constexpr UINTN MBR_ENTRY_START_LBA = 8;  // 32-bit starting LBA within an entry
constexpr UINTN MBR_ENTRIES = 4;
constexpr UINT32 MAX_SECTOR_BYTES = 0x10000;

constexpr UINT8 ENCRYPTED_VOLUME_OEM_ID[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};

// Reads one block of the medium into Buffer (BlockSize bytes); FALSE beyond the medium or on error.
BOOLEAN ReadSector(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba, UINT8 *Buffer) {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // LastBlock is itself readable, so only a larger Lba is refused. This also stops start values
  // that point past the end when block 0 holds no real partition table.
  if (Lba > Media->LastBlock) return FALSE;
  return !EFI_ERROR(BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, Media->BlockSize, Buffer)) ? TRUE : FALSE;
}

// Handle's path cut at its first hard-drive node (a partition's path becomes its disk's path).
EFI_DEVICE_PATH_PROTOCOL *DiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *HandlePath) {
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(HandlePath);
  if (Copy == nullptr) return nullptr;
  for (DevicePathNode N(Copy, DevicePathSize(Copy)); N.IsValid() && !N.IsEnd(); N = N.Next()) {
    if (N.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
      // The end node overwrites the hard-drive node inside the private copy, so PCI/SATA/HD
      // becomes PCI/SATA. A path without such a node stays whole. The caller frees the copy.
      SetEndNode(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(N.Raw()));
      break;
    }
  }
  return Copy;
}

}  // namespace

BOOLEAN IsEncryptedVolumeSector(const UINT8 *Sector, UINTN Size) {
  if (Sector == nullptr || Size < ENCRYPTED_VOLUME_SECTOR_BYTES) return FALSE;
  if (CompareMem(Sector + 3, ENCRYPTED_VOLUME_OEM_ID, sizeof(ENCRYPTED_VOLUME_OEM_ID)) != 0) return FALSE;
  for (UINTN i = 14; i <= 20; ++i) {
    if (Sector[i] != 0) return FALSE;
  }
  return ReadUnaligned16(Sector + 0x16) == 0 && ReadUnaligned32(Sector + 0x20) == 0 ? TRUE : FALSE;
}

BOOLEAN DiskHasEncryptedVolume(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return FALSE;
  const UINT32 BlockSize = BlockIo->Media->BlockSize;
  if (BlockSize < ENCRYPTED_VOLUME_SECTOR_BYTES || BlockSize > MAX_SECTOR_BYTES) return FALSE;
  PoolBuffer Block0, Sector;
  if (!Block0.Allocate(BlockSize) || !Sector.Allocate(BlockSize)) return FALSE;
  if (!ReadSector(BlockIo, 0, Block0.Data())) return FALSE;

  BOOLEAN EntryAtBlock0 = FALSE;
  for (UINTN i = 0; i < MBR_ENTRIES; ++i) {
    const UINT32 Start =
        ReadUnaligned32(Block0.Data() + MBR_PARTITION_TABLE_OFFSET + MBR_ENTRY_SIZE * i + MBR_ENTRY_START_LBA);
    // An unused entry has start 0 too and so also leads to block 0, which is already in memory.
    // With starts 2048, 0, 0, 0 the loop reads block 2048, then tests block 0 at the second entry,
    // and the flag keeps the final return from testing it again.
    if (Start == 0) {
      EntryAtBlock0 = TRUE;
      if (IsEncryptedVolumeSector(Block0.Data(), BlockSize)) return TRUE;
      continue;
    }
    if (ReadSector(BlockIo, Start, Sector.Data()) && IsEncryptedVolumeSector(Sector.Data(), BlockSize)) return TRUE;
  }
  return !EntryAtBlock0 && IsEncryptedVolumeSector(Block0.Data(), BlockSize) ? TRUE : FALSE;
}

BOOLEAN HasEncryptedVolume(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *BbsDevice = PathAfterBbsNode(Option);
  const BOOLEAN Bbs = IsBbsDevicePath(Option->FilePath) ? TRUE : FALSE;
  if (Bbs && BbsDevice == nullptr) return FALSE;
  // A short-form hard-drive option is compared in its expanded form.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded;
  const EFI_DEVICE_PATH_PROTOCOL *OptionPath = Option->FilePath;
  if (!Bbs && IsShortFormHardDrivePath(Option->FilePath)) {
    // Expansion may connect controllers, so it runs before the handles are listed and the block
    // devices it brings up are seen below. When it fails, the short path is used as it stands.
    Expanded.Reset(ExpandHardDrivePath(Option->FilePath));
    if (Expanded) OptionPath = Expanded.Get();
  }

  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, Handles.Out()))) {
    return FALSE;
  }
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *HandlePath = HandleDevicePath(Handles[i]);
    if (HandlePath == nullptr) continue;
    BOOLEAN Match = FALSE;
    if (Bbs) {
      // The option's path is the one searched for here, so a handle with further nodes, such as a
      // partition of that disk, matches too.
      Match = DevicePathMatches(BbsDevice, HandlePath);
    } else {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Disk(DiskPathOf(HandlePath));
      // Here the disk path is searched for in the option's path, which goes on with partition and
      // file nodes. Partition handles match as well, cut to the same disk path; their block 0 is
      // the partition's first block, so a volume that no MBR entry lists can still be found.
      Match = Disk && DevicePathMatches(Disk.Get(), OptionPath);
    }
    if (!Match) continue;
    auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handles[i], gEfiBlockIoProtocolGuid);
    if (BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->RemovableMedia == 1) continue;
    if (DiskHasEncryptedVolume(BlockIo)) return TRUE;
  }
  return FALSE;
}

EFI_STATUS ConnectUsbHostControllers() {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, Handles.Out()))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) {
    if (!IsUsbHostController(Handles[i])) continue;
    // Recursive, so that devices behind the controller, such as a keyboard, get their drivers too.
    Status = gBS->ConnectController(Handles[i], nullptr, nullptr, /* Recursive */ TRUE);
  }
  return Status;
}

BOOLEAN IsEncryptedVolumeBootEnabled() {
  UINTN Size = 0;
  PoolPtr<UINT8> Flags(static_cast<UINT8 *>(GetVariableCopy(FACTORY_CONFIG_FLAGS_NAME, &gFactoryVariableGuid, &Size)));
  // The length test precedes the index, so a variable shorter than 20 bytes counts as disabled.
  if (!Flags || Size <= FACTORY_CONFIG_ENCRYPTED_VOLUME_BYTE || Flags[FACTORY_CONFIG_ENCRYPTED_VOLUME_BYTE] == 0) {
    return FALSE;
  }
  return PcdGetBool(PCD_TOKEN_ENCRYPTED_VOLUME_BOOT);
}
