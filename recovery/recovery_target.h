// Recovery target discovery: where the local OS recovery environment lives.
//
// Two layouts are recognised. On a GPT disk, a file-system partition that holds a recovery boot
// manager (RECOVERY_BOOT_MANAGER_PATH or OS_BOOT_MANAGER_PATH); on an MBR disk, a primary NTFS
// (0x07) or 0x83 partition whose NTFS volume information record holds the label "ZQ_RECOVERY",
// with a self-encrypting non-GPT disk as the fallback. The result is the handle value stored in
// one of two boot-services variables (vendor namespace, attributes 2, 8 bytes), which the launch
// reads back:
//
//   if (FindGptRecoveryTarget()) { ... Gpt_OS_Recovery_Handle names the partition ... }
//   else if (FindMbrRecoveryTarget()) { ... Mbr_OS_Recovery_Handle names the disk ... }
//
// The parsers of disk bytes are pure functions (no services) so that tests and fuzz targets can
// drive them over exactly sized buffers.
#pragma once

#include "platform/uefi_base.h"
#include "platform/device_path.h"
#include "platform/uefi_protocols.h"

inline constexpr const CHAR16 *GPT_RECOVERY_HANDLE_VARIABLE = u"Gpt_OS_Recovery_Handle";
inline constexpr const CHAR16 *MBR_RECOVERY_HANDLE_VARIABLE = u"Mbr_OS_Recovery_Handle";
inline constexpr UINT32 RECOVERY_HANDLE_ATTRIBUTES = 0x2;  // boot-service access only: gone at reset

// Files searched on GPT partitions, relative to the volume root, in this order.
inline constexpr const CHAR16 *OS_BOOT_MANAGER_PATH = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
inline constexpr const CHAR16 *RECOVERY_BOOT_MANAGER_PATH = u"EFI\\ZQ\\SystemRecovery\\bootmgfw.efi";

// "ZQ_RECOVERY" in UCS-2 with its NUL: the bytes compared in the volume information record.
inline constexpr UINTN RECOVERY_LABEL_PATTERN_SIZE = 24;

// The largest volume information record accepted (bytes), and the largest size shift.
inline constexpr UINT32 NTFS_MAX_RECORD_SIZE = 0x400000;
inline constexpr UINT32 NTFS_MAX_RECORD_SHIFT = 22;
// Record size used for a clusters-per-record value below 0x80.
inline constexpr UINT32 NTFS_SMALL_VALUE_RECORD_SIZE = 1024;

// Offsets of the MBR partition table.
inline constexpr UINTN MBR_PARTITION_TABLE_OFFSET = 0x1BE;
inline constexpr UINTN MBR_PARTITION_ENTRY_SIZE = 16;
inline constexpr UINTN MBR_PRIMARY_ENTRIES = 4;
inline constexpr UINTN MBR_SECTOR_SIZE = 512;

// ---- Pure parsers -------------------------------------------------------------------------
// Starting LBA of an MBR partition entry (16 bytes) that may hold the recovery volume: a non-zero
// starting LBA and system ID 0x07 or 0x83. FALSE for every other entry (FAT32 0x0C included).
BOOLEAN IsRecoveryPartitionEntry(const UINT8 *Entry, UINT32 *StartLba);

// Where the fourth record of the NTFS master file table (the volume information record) lies.
struct NTFS_RECORD_LOCATION {
  UINT64 Lba;         // on the disk
  UINT32 RecordSize;  // bytes
};
// From the partition's boot sector (BootSectorSize bytes, at least 0x42 used) and the partition's
// start S: MFT start = S + MFT cluster x sectors per cluster; record LBA = MFT start + 3 x record
// sectors. A clusters-per-record value v of 0x80 to 0x100 gives 2^(0x100 - v) bytes, one below
// 0x80 gives 1024 bytes spanning v / c sectors.
// EFI_INVALID_PARAMETER: sectors per cluster or bytes per sector is 0, or the buffer is too short.
// EFI_NOT_FOUND: a size shift outside 0..22 (v above 0x100, or v below 0xEA), a record size of 0
// or above 4 MiB, an address that overflows, or a record LBA beyond LastBlock.
EFI_STATUS LocateVolumeInformationRecord(const UINT8 *BootSector, UINTN BootSectorSize, UINT64 PartitionStart,
                                         UINT64 LastBlock, NTFS_RECORD_LOCATION *Location);

// TRUE when the 24-byte label pattern lies wholly inside Buffer at some byte offset.
BOOLEAN ContainsRecoveryLabel(const UINT8 *Buffer, UINTN Size);

// TRUE when the path (bounded by MaxSize) has a hard-drive media node whose signature type is 2
// (GUID).
BOOLEAN IsGptPartitionPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);

// ---- Discovery ----------------------------------------------------------------------------
// The scan of one block device: sector 0's four primary entries, each examined entry's boot sector
// and volume information record. TRUE with the partition's starting LBA when the label is found;
// unreadable sectors and failed allocations skip the entry.
BOOLEAN FindLabelledRecoveryPartition(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *StartLba);
// TRUE when the handle's device path names a GPT partition.
BOOLEAN IsGptPartition(EFI_HANDLE Handle);
// The first GPT file-system partition holding a recovery boot manager: Gpt_OS_Recovery_Handle
// written, TRUE. A search that could not list the volumes (out of pool) sets *SearchStatus.
BOOLEAN FindGptRecoveryTarget(EFI_STATUS *SearchStatus = nullptr);
// The first block device with a labelled MBR recovery partition (the marker's LBA set to the
// partition's start), else the first self-encrypting non-GPT disk: Mbr_OS_Recovery_Handle
// written, TRUE. Clears the legacy marker first. A search that could not list the disks sets
// *SearchStatus.
BOOLEAN FindMbrRecoveryTarget(EFI_STATUS *SearchStatus = nullptr);

// Reads a handle variable (exactly 8 bytes). EFI_NOT_FOUND when absent, EFI_BAD_BUFFER_SIZE when it
// holds another size; *Handle null on failure.
EFI_STATUS ReadRecoveryHandleVariable(const CHAR16 *Name, EFI_HANDLE *Handle);
// Writes a handle variable with attributes 2.
EFI_STATUS WriteRecoveryHandleVariable(const CHAR16 *Name, EFI_HANDLE Handle);
