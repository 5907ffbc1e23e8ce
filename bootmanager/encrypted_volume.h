// Disks that carry an encrypted volume, and the two preparations before booting one: the switch of
// the platform's boot mode (ENCRYPTED_BOOT_MODE_PROTOCOL) and, in a fast boot, the connection of the
// USB host controllers (the OS loader may need a USB key or keyboard that a fast boot left
// unconnected).
//
//   if (HasEncryptedVolume(&Option)) { ... }
//
// An encrypted volume is recognised by its boot sector: bytes 3-10 "-FVE-FS-", bytes 14-20 zero,
// the 16-bit word at 0x16 and the 32-bit word at 0x20 zero. A disk is tested at the start of each
// of its four MBR partitions and, when no entry starts at block 0, at block 0 itself.
#pragma once

#include "bootmanager/load_options.h"
#include "platform/uefi_protocols.h"

// Bytes a boot sector needs for the test.
inline constexpr UINTN ENCRYPTED_VOLUME_SECTOR_BYTES = 512;
// Byte 19 of FactoryConfigFlags (factory namespace) enables the encrypted-volume handling.
inline constexpr const CHAR16 *FACTORY_CONFIG_FLAGS_NAME = u"FactoryConfigFlags";
inline constexpr UINTN FACTORY_CONFIG_ENCRYPTED_VOLUME_BYTE = 19;

// TRUE when Size bytes at Sector (at least 512) carry the encrypted-volume signature.
BOOLEAN IsEncryptedVolumeSector(const UINT8 *Sector, UINTN Size);
// TRUE when the disk behind BlockIo holds an encrypted volume (blocks beyond the medium and
// block sizes below 512 bytes or above 64 KiB are not read).
BOOLEAN DiskHasEncryptedVolume(EFI_BLOCK_IO_PROTOCOL *BlockIo);
// TRUE when the option's disk is a fixed disk with an encrypted volume. A BBS option is matched
// by the path after its BBS node, another option by its (expanded) path against each block
// device's disk path.
BOOLEAN HasEncryptedVolume(const BOOT_LOAD_OPTION *Option);
// Connects every USB host controller (PCI class 0C/03) recursively; the last connect's status
// (EFI_NOT_FOUND when there is none).
EFI_STATUS ConnectUsbHostControllers();
// TRUE when FactoryConfigFlags byte 19 reads non-zero and token 45 is TRUE.
BOOLEAN IsEncryptedVolumeBootEnabled();
