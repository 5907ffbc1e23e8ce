// UEFI boot-option refresh of Sequencer.
//
// In a full boot Sequencer enumerates the platform's UEFI boot devices once, before its first list
// reconciliation, and brings the automatically created Boot#### options in line with what it found:
// new devices get options (appended to BootOrder), options of vanished devices leave BootOrder, and
// the descriptions of adopted options follow their devices. Automatically created options carry
// gAutoOptionMarkerGuid as their optional data, or a short-form hard-drive path. The refresh ends
// with the library's legacy option refresh.
//
//   RefreshUefiOptions();   // once per boot, from the first reconciliation pass; nothing happens
//                           // unless FULL_BOOT_MARKER_PROTOCOL is installed
//
// Enumerated records (BOOT_LOAD_OPTION, number LOAD_OPTION_NUMBER_NONE, type 0, attributes
// LOAD_OPTION_ACTIVE, the handle's path, the marker as optional data):
//   - block devices that are whole disks, removable media first (tag DeviceClass 1), then fixed
//     media (DeviceClass 2), described by GetBootDescription;
//   - file systems without block I/O, "UEFI Non-Block Boot Device", tag 0;
//   - load-file (network) devices when ZQ_BootOptions byte 0 is 1: "<path kind> - <controller name>"
//     or the path kind alone, tag 0.
// An installed BOOT_DEVICE_FILTER_PROTOCOL may keep any of these devices out.
#pragma once

#include "bootmanager/option_backups.h"

#include "bootmanager/load_options.h"

// Formatted descriptions are built in a 200-byte buffer: at most 99 characters.
inline constexpr UINTN ENUMERATED_DESCRIPTION_MAX_CHARS = 100;  // with the NUL
inline constexpr CHAR16 NON_BLOCK_BOOT_DEVICE_DESCRIPTION[] = u"UEFI Non-Block Boot Device";

// The whole refresh (returns at once without the full-boot marker).
VOID RefreshUefiOptions();

// The enumerated records (new array, *Count of them; null with 0 when there are none). Release with
// ReleaseLoadOptionArray.
BOOT_LOAD_OPTION *EnumerateUefiOptions(UINTN *Count);

// Adopted options in BootOrder (TAG_VALID without TAG_DEVICE_OPTION, non-BBS path) whose device is
// not among the enumerated records: an inactive one leaves BootOrder, an active one gets its vendor
// backup "Boot%08x" restored (and the backup deleted) when a valid backup exists.
VOID RestoreOrphanedAdoptions(const BOOT_LOAD_OPTION *Enumerated, UINTN EnumeratedCount);

// CopyOptionToBackup lives with the other backup helpers in bootmanager/option_backups.h.

// The platform's own automatic option for a device: a Boot#### that carries the marker as its
// whole optional data and no trailer (the library writes a trailer on every option it stores, so
// this one was written by the platform's boot manager). That boot manager deletes and re-creates
// such an option as soon as it is no longer byte for byte what it wrote, or leaves BootOrder, so
// the pass leaves these options as they are: they are not adopted, taken over, renamed or dropped,
// and a device that has one gets no second automatic option from the enumeration.
BOOLEAN IsPlatformAutomaticOption(const BOOT_LOAD_OPTION *Option);
