// Device boot options: exactly one tagged Boot#### for every managed, enabled inventory device.
//
// For each device of one kind (UEFI or legacy) Sequencer reuses the option that already carries
// the device's key, adopts a user option that points at the same device, or creates a new option
// (description from the device's HII name, the device's path, the marker as optional data, Tag =
// (low 16 bits of Key << 11) | (DeviceClass << 3) | 3, Attributes 0, appended to BootOrder). It
// keeps the TAG_BOOT_BLOCKED bit in step with the device, and at the end of the pass it deletes
// the tagged options that no device claimed.
//
// The work for one kind is one device run: the first per-device call opens it with a snapshot of
// the boot options (numbers with a "kept" mark each) and the kind's vendor list; the final call
// deletes what was not kept and closes it.
//
//   EnsureDeviceOptions(GetInventoryList(Services, DEVICE_KIND_UEFI), DEVICE_KIND_UEFI, nullptr);
//   ... TrackedDevices(DEVICE_KIND_UEFI) now holds private copies with OptionNumber filled ...
//
// Outside data (inventory records, options, backups, the BBS table) is untrusted: paths are walked
// within their bounds, BBS indices are checked against the table's count.
#pragma once

#include "bootmanager/option_backups.h"

#include "bootorder/device_inventory.h"
#include "platform/uefi_legacy.h"
#include "bootmanager/bbs_table.h"

enum DEVICE_OPTION_CALL : UINT32 {
  DEVICE_OPTION_PER_DEVICE = 0,  // find, adopt or create the option of one device
  DEVICE_OPTION_FINAL = 1,       // delete the unclaimed tagged options and close the run
};

// Ensures options for every managed, enabled device of the list (kind UEFI, or legacy with the
// BBS table), records each served device as a private copy in the kind's tracked list
// (TrackedDevices(Kind)) and ends with the final call. A kind of 2 or more does nothing.
VOID EnsureDeviceOptions(const LIST_ENTRY *DeviceList, DEVICE_KIND Kind, const BBS_TABLE_VIEW *BbsTable);

// Per-device call: Device is the caller's private copy; on success *OptionNumber is the option
// that serves it. EFI_NOT_FOUND when the run cannot open (the kind's vendor list unreadable), or
// the status of a failed creation (no display name, no usable path, a failed write).
// Final call: Device and OptionNumber are ignored; EFI_NOT_FOUND when no run is open.
// EFI_INVALID_PARAMETER for a kind of 2 or more, a null device or number on a per-device call, or
// a kind other than the open run's.
EFI_STATUS EnsureOptionForDevice(const BOOT_DEVICE *Device, UINT16 *OptionNumber, DEVICE_KIND Kind,
                                 const BBS_TABLE_VIEW *BbsTable, DEVICE_OPTION_CALL Call);

// Sets or clears TAG_BOOT_BLOCKED of Boot####. Nothing when the option cannot be read, and no
// write when the bit already has the value. Returns the status of the write (EFI_SUCCESS when
// none was needed, EFI_NOT_FOUND when the option could not be read).
EFI_STATUS SetBootBlocked(UINT16 OptionNumber, BOOLEAN Blocked);

// BackUpOption (Boot#### to the vendor backup "Boot%08x" of the same number) lives with the other
// backup helpers in bootmanager/option_backups.h.

// Brings Option (an option of the open run whose path, key and class are those of Device, but
// that the device did not accept) back in line. TRUE when it was removed: an untagged option only
// leaves the run's snapshot; a tagged one still listed (in a vendor list, or as a tracked device's
// option) is rewritten from the device under its number; any other is deleted and leaves BootOrder.
BOOLEAN RefreshDeviceOption(const BOOT_DEVICE *Device, const BOOT_LOAD_OPTION *Option, DEVICE_KIND Kind);

// Gives the device's number Number the content of the user's option From: Number's own device
// option is backed up first, From's record is written under Number with TAG_VALID, the device's
// class and key and LOAD_OPTION_ACTIVE, a BootNext naming From is moved to Number, and only then
// From is deleted and leaves BootOrder (write before delete: a power cut loses nothing).
EFI_STATUS TakeOverOption(UINT16 Number, UINT16 From, const BOOT_DEVICE *Device);

// Legacy acceptance of a stored BBS option for a device (used by the adoption pass): the option's
// BBS path matches the device's path, its BBS index names a table entry that matches the device
// (updating Class), for indices 18-28 the PCI function of that entry has a path matching the
// option, and the device's class covers Class.
BOOLEAN AcceptsLegacyOption(const BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device,
                            const BBS_TABLE_VIEW *BbsTable, UINT8 *Class);

// TRUE when this pass's UEFI device run will look at the boot options: the platform lists a
// managed, enabled UEFI device. A short-form option that the refresh hands its disk's record as
// backup then gets, in the same write, the tag the run's adoption pass leaves on such an option
// (the backup's tag plus TAG_HAS_BACKUP) instead of being written twice.
BOOLEAN DeviceRunWillVisitOptions();

// Frees an open run without its final step (for tests and a host process that runs several boots).
VOID AbandonDeviceRun();
