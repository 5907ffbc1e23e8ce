// Legacy (BBS) boot options of the boot manager library.
//
// The CSM describes legacy boot devices in its BBS table. This module turns usable table entries
// into Boot#### options (a BBS node followed by the device's UEFI path, the BBS index as optional
// data), keeps the stored options in step with the table and with ZQ_LegacyBootOrder, gives the
// table its boot priorities right before a legacy boot and hands the boot to the CSM:
//
//   RefreshLegacyOptions();            // end of Sequencer's option refresh
//   ...
//   LegacyBootOption(&Option);         // priorities, then the CSM's LegacyBoot; Option.Status set
//
// It also caches the three vendor variables the library's boot policy reads (LoadVendorLists).
//
// The BBS table and its strings come from another component and are untrusted: the table count is
// clamped, indexes are checked against it, strings are read through platform/legacy_memory.h
// (never more than 60 characters, never outside the legacy region) and every El Torito block read
// stays within the medium.
//
// Module state (the vendor-list cache, IsLegacyIndexEnabled's copy of the legacy list) is plain
// static data: every image that links the library has its own.
#pragma once

#include "bootmanager/bbs_table.h"
#include "bootmanager/load_options.h"
#include "platform/uefi_legacy.h"
#include "platform/uefi_protocols.h"

// At most this many characters are taken from a BBS string, and put into a BBS node.
inline constexpr UINTN BBS_STRING_MAX_CHARS = 60;
// Room for the longest description: manufacturer, ": ", description, NUL.
inline constexpr UINTN LEGACY_DESCRIPTION_MAX_CHARS = 2 * BBS_STRING_MAX_CHARS + 3;

// Tags of the options built here: DeviceClass 1 for CD-ROMs, 2 otherwise.
inline constexpr UINT32 LEGACY_CDROM_TAG = static_cast<UINT32>(DEVICE_CLASS_REMOVABLE_BLOCK) << TAG_DEVICE_CLASS_SHIFT;
inline constexpr UINT32 LEGACY_FIXED_TAG = static_cast<UINT32>(DEVICE_CLASS_FIXED_BLOCK) << TAG_DEVICE_CLASS_SHIFT;

// El Torito: the boot record volume descriptor, its catalog pointer and the catalog checks.
inline constexpr EFI_LBA EL_TORITO_BOOT_RECORD_LBA = 17;
inline constexpr UINTN EL_TORITO_CATALOG_POINTER_OFFSET = 71;
inline constexpr UINTN EL_TORITO_MIN_BLOCK_SIZE = 76;      // every byte looked at lies below this
inline constexpr UINTN EL_TORITO_MAX_BLOCK_SIZE = 0x10000;  // larger blocks are not believed
inline constexpr UINT8 EL_TORITO_VALIDATION_HEADER = 0x01;
inline constexpr UINT8 EL_TORITO_BOOTABLE = 0x88;

// Usable: a real priority, or unprioritised (0xFFFC do-not-boot, 0xFFFD/0xFFFF ignore).
constexpr BOOLEAN IsBbsPriorityUsable(UINT16 Priority) {
  return Priority < BBS_DO_NOT_BOOT_FROM || Priority == BBS_UNPRIORITIZED_ENTRY;
}

// ---- Option helpers ----------------------------------------------------------------------
// The BBS node that starts the option's file path; null for any other option or a malformed path.
const BBS_BBS_DEVICE_PATH *LegacyOptionBbsNode(const BOOT_LOAD_OPTION *Option);
inline BOOLEAN IsLegacyBbsOption(const BOOT_LOAD_OPTION *Option) { return LegacyOptionBbsNode(Option) != nullptr; }
// The device path after the BBS node (the device's UEFI path); null for any other option.
const EFI_DEVICE_PATH_PROTOCOL *PathAfterBbsNode(const BOOT_LOAD_OPTION *Option);
// ---- Vendor-list cache -------------------------------------------------------------------
// Reads ZQ_LegacyBootOrder, ZQ_UefiBootOrder and ZQ_BootOptions when nothing is cached (Reload
// drops the cache first). TRUE only when all three were read; otherwise nothing stays cached and
// the next call tries again.
BOOLEAN LoadVendorLists(BOOLEAN Reload);
// Brings the cached copies of a vendor list (Name ZQ_LegacyBootOrder or ZQ_UefiBootOrder) in line
// with what was just written; WriteBootOrderList calls it after every successful write, so that no
// reader of the cache sees a list older than the store.
VOID RefreshCachedVendorList(const CHAR16 *Name, const BOOT_ORDER_LIST *List);
// The cached copies; null while LoadVendorLists has not succeeded.
const BOOT_ORDER_LIST *CachedLegacyBootOrder();
const BOOT_ORDER_LIST *CachedUefiBootOrder();
const ZQ_BOOT_OPTIONS *CachedBootOptions();
// The Enabled byte of the first ZQ_LegacyBootOrder entry whose option is a BBS option with this
// index; TRUE when no entry has it or the list cannot be read. The list is read once per image.
BOOLEAN IsLegacyIndexEnabled(UINT16 BbsIndex);
// Drops every cached copy, as a freshly loaded image starts (the host runs many boots in one
// process).
VOID ResetLegacyModuleState();

// ---- Building options --------------------------------------------------------------------
// "<manufacturer>: <description>" from the entry's strings, or the device-type name ("CDROM")
// when it has none. TextSize in bytes. A string whose address lies outside the legacy region is
// left out and its read status returned (the text is still built); EFI_INVALID_PARAMETER also for
// null arguments or no room.
EFI_STATUS BuildLegacyDescription(const BBS_TABLE *Entry, CHAR16 *Text, UINTN TextSize);
// The device-type name of a BBS device type ("Floppy" ... "Unknown").
const CHAR16 *BbsDeviceTypeName(UINT16 DeviceType);
// Fills Option (number 0x10000, active, BBS node + device path, the index as optional data).
// EFI_INVALID_PARAMETER when no device path can be found for the entry.
EFI_STATUS BuildLegacyOption(BOOT_LOAD_OPTION *Option, const BBS_TABLE *Entry, UINT16 BbsIndex);

// ---- Keeping the stored options in step ------------------------------------------------------
// Connects the PCI devices, reads the BBS table, builds an option per usable entry, fixes up and
// prunes the stored ones and adds the new ones at the end of BootOrder.
EFI_STATUS RefreshLegacyOptions();
// Add-in options (index 21-28) whose entry moved get the new index; adopted options whose device
// is gone are restored from their backup (active) or deleted. Built holds one record per BBS entry
// (records without a path are skipped).
EFI_STATUS UpdateAddInIndexes(const BOOT_LOAD_OPTION *Built, UINTN BuiltCount);
// Fixes the indexes of disk options (1-8) and deletes every BBS option that no longer matches its
// table entry; writes BootOrder.
EFI_STATUS PruneLegacyOptions(const BOOT_LOAD_OPTION *Built, UINTN BuiltCount);
// Deletes Boot####, removes the number from the BootOrder buffer (first occurrence; *Size shrinks)
// and from ZQ_LegacyBootOrder. The caller writes BootOrder.
VOID DeleteLegacyOption(UINT16 OptionNumber, UINT16 *BootOrder, UINTN *BootOrderSize);
// Same description, path and optional-data size; mode 0: the optional data differs, mode 1: it is
// equal. FALSE for options without a path.
inline constexpr UINTN LEGACY_COMPARE_INDEX_MOVED = 0;
inline constexpr UINTN LEGACY_COMPARE_EXACT = 1;
BOOLEAN CompareLegacyOptions(const BOOT_LOAD_OPTION *A, const BOOT_LOAD_OPTION *B, UINTN Mode);

// ---- Legacy boot -------------------------------------------------------------------------
// Gives the BBS table its priorities for booting Option: the policy decides which entries may
// boot at all (0xFFFC otherwise), Option's own entry gets 0, its device-key group follows, then the
// other BBS options in BootOrder order; an entry named by several options keeps the priority of
// the first. EFI_NOT_FOUND when Option is not a BBS option whose entry may boot, or there are no
// options.
EFI_STATUS PrepareBbsPriorities(const BOOT_LOAD_OPTION *Option);
// The options of Owner's device key (adopted options only) that are not Taken yet get the next
// priorities and are marked Taken; an entry that already has a priority keeps it.
VOID GiveGroupPriorities(const BOOT_LOAD_OPTION *Owner, const BOOT_LOAD_OPTION *Options, BOOLEAN *Taken, UINTN Count,
                         BBS_TABLE *Table, UINT16 BbsCount, UINT16 *NextPriority);
// Prepares the priorities and hands the boot to the CSM. EFI_UNSUPPORTED without a CSM. The result
// is also stored in Option->Status.
EFI_STATUS LegacyBootOption(BOOT_LOAD_OPTION *Option);

// ---- CD-ROM media ----------------------------------------------------------------------------
enum BBS_CD_KIND : UINT32 { BbsCdUsb, BbsCdSata };
// TRUE when the entry's device holds a removable bootable El Torito disc.
BOOLEAN IsBootableCd(const BBS_TABLE *Entry, BBS_CD_KIND Kind);
// The El Torito checks on a medium: EFI_SUCCESS for a bootable default entry; EFI_NOT_FOUND when
// the boot record or the catalog is not El Torito or not bootable; EFI_VOLUME_CORRUPTED when the
// catalog address lies beyond the medium; EFI_UNSUPPORTED for a block size outside 76 bytes-64 KiB;
// a read error as returned (block 17 is read again once after EFI_MEDIA_CHANGED).
EFI_STATUS CheckElToritoMedium(EFI_BLOCK_IO_PROTOCOL *BlockIo);
