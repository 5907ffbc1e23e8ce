// Category labels of Sequencer's setup pages.
//
// Numbers the category labels shown in setup (HDD:SATA:1, NETWORK IPV4:EXPANSION:1 ...): the
// present devices' inventory names, and the prefixes derived for list entries without a present
// device.
//
//   DEVICE_KIND_STATE *Uefi = GetDeviceKindState(DEVICE_KIND_UEFI);
//   NumberCategoryNames(DEVICE_KIND_UEFI, Uefi->Present, Uefi->PresentCount);
//   ... Uefi->Present[i].CategoryName is "HDD:SATA:1" ...
#pragma once

#include "bootmanager/load_options.h"
#include "bootorder/device_inventory.h"

// Category names are read for at most this many characters (longer names are cut).
inline constexpr UINTN CATEGORY_NAME_MAX_CHARS = 64;
// Room for any label of the numbering table with its ":n" suffix.
inline constexpr UINTN CATEGORY_LABEL_MAX_CHARS = 48;

// Prefixes of the labels of list entries without a present device.
inline constexpr CHAR16 CATEGORY_PREFIX_NETWORK_IPV4[] = u"NETWORK IPV4";
inline constexpr CHAR16 CATEGORY_PREFIX_NETWORK_IPV6[] = u"NETWORK IPV6";
inline constexpr CHAR16 CATEGORY_PREFIX_UNKNOWN[] = u"UNKNOWN";
inline constexpr CHAR16 CATEGORY_PREFIX_CDROM[] = u"CDROM";
inline constexpr CHAR16 CATEGORY_PREFIX_HDD[] = u"HDD";
inline constexpr CHAR16 CATEGORY_PREFIX_NETWORK[] = u"NETWORK";

// The labels that NumberLabel numbers, each with its own counter, in this order.
inline constexpr UINTN NUMBERED_LABEL_COUNT = 12;
inline constexpr const CHAR16 *NUMBERED_LABELS[NUMBERED_LABEL_COUNT] = {
    u"HDD:SATA",          u"HDD:EMBEDDED",          u"HDD:EXPANSION",          u"HDD:USB",
    u"CDROM:SATA",        u"CDROM:USB",             u"NETWORK:EMBEDDED",       u"NETWORK IPV4:EMBEDDED",
    u"NETWORK IPV6:EMBEDDED", u"NETWORK:EXPANSION", u"NETWORK IPV4:EXPANSION", u"NETWORK IPV6:EXPANSION",
};

// SCSI peripheral device types that count as optical.
inline constexpr UINT8 SCSI_TYPE_CDROM = 5;
inline constexpr UINT8 SCSI_TYPE_OPTICAL = 7;

// Numbers the present devices' category names (into PRESENT_DEVICE::CategoryName): devices with
// the same name are counted 1, 2, ... in the order of their Slot (1-255), ties in array order;
// Slot 0 or above 255 keeps the plain name. For the UEFI kind, entries whose options have identical
// file paths are first reordered so that the higher option number comes first. Numbering again
// starts from the inventory names, so a second call gives the same labels. FALSE only when the work
// buffer cannot be allocated.
BOOLEAN NumberCategoryNames(DEVICE_KIND Kind, PRESENT_DEVICE *Present, UINTN Count);

// The label prefix of a UEFI option without a present device (never null: "UNKNOWN" at worst).
const CHAR16 *DeriveUefiPrefix(const BOOT_LOAD_OPTION *Option);
// The label prefix of a legacy option from its BBS index and BBS path; null when none applies.
const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option, UINT16 BbsIndex,
                                 const EFI_DEVICE_PATH_PROTOCOL *FilePath);
// The same with the index and path taken from the option.
const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option);

// Appends ":n" to a label of the numbering table, n being that label's counter after it was
// incremented; any other label stays as it is. The counters are shared by both lists and never
// reset during the boot. Label holds LabelChars characters; a label without room for the suffix
// stays unchanged (and its counter does not move). TRUE when a number was appended.
BOOLEAN NumberLabel(CHAR16 *Label, UINTN LabelChars);
// Clears the twelve counters (for tests and for a host process that runs several boots).
VOID ResetLabelCounters();
