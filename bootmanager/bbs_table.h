// The CSM's BBS table as the boot manager library and Sequencer see it: this platform's index
// layout, one bounded view of the table, the BBS index of an option and the test of a table entry
// against an inventory device.
//
//   BBS_TABLE_VIEW Bbs;
//   if (!EFI_ERROR(GetBbsTable(&Bbs))) {
//     ... Bbs.Entries[i] for i < Bbs.Count ...
//   }
//
// The table belongs to the CSM and is untrusted: its count is clamped to BBS_TABLE_MAX_ENTRIES and
// every index taken from an option is checked against the count before an entry is read.
#pragma once

#include "bootmanager/load_options.h"
#include "interfaces/platform_services.h"
#include "platform/uefi_legacy.h"

// ---- Index layout of this platform ---------------------------------------------------------
inline constexpr UINT16 LEGACY_BBS_INDEX_DISK_FIRST = 1;   // disks (fast-boot candidates when type 2)
inline constexpr UINT16 LEGACY_BBS_INDEX_DISK_LAST = 8;
inline constexpr UINT16 LEGACY_BBS_INDEX_USB_FIRST = 17;   // USB devices
inline constexpr UINT16 LEGACY_BBS_INDEX_USB_CDROM = 18;   // the USB CD-ROM entry
inline constexpr UINT16 LEGACY_BBS_INDEX_USB_LAST = 20;
inline constexpr UINT16 LEGACY_BBS_INDEX_ADDIN_FIRST = 21; // network and other add-in devices
inline constexpr UINT16 LEGACY_BBS_INDEX_ADDIN_LAST = 28;

// The rules below use parts of the layout, named here so that each range has one definition:
// - a legacy option whose index lies in 18-20 counts as a USB option for the boot policies
//   (IsUsbOption, the USB boot permission); index 17, a USB device slot of the table, does not;
// - the USB entries after the CD-ROM entry (19, 20) are labelled as hard disks in setup;
// - matching a stored BBS option against an inventory device (MatchesBbsEntry): the on-board
//   disk entries 1-7 are matched by SATA port, NVMe namespace or ATAPI node; the entries 18-28
//   (USB and add-in devices) by the PCI location of their controller; index 8 and 17 never match.
inline constexpr UINT16 LEGACY_BBS_INDEX_USB_OPTION_FIRST = LEGACY_BBS_INDEX_USB_CDROM;
inline constexpr UINT16 LEGACY_BBS_INDEX_USB_DISK_FIRST = LEGACY_BBS_INDEX_USB_CDROM + 1;
inline constexpr UINT16 LEGACY_BBS_INDEX_MATCH_DISK_FIRST = LEGACY_BBS_INDEX_DISK_FIRST;
inline constexpr UINT16 LEGACY_BBS_INDEX_MATCH_DISK_LAST = LEGACY_BBS_INDEX_DISK_LAST - 1;
inline constexpr UINT16 LEGACY_BBS_INDEX_MATCH_PCI_FIRST = LEGACY_BBS_INDEX_USB_CDROM;
inline constexpr UINT16 LEGACY_BBS_INDEX_MATCH_PCI_LAST = LEGACY_BBS_INDEX_ADDIN_LAST;
static_assert(LEGACY_BBS_INDEX_MATCH_DISK_LAST == 7 && LEGACY_BBS_INDEX_MATCH_PCI_FIRST == 18);

constexpr BOOLEAN BbsIndexInRange(UINT16 Index, UINT16 First, UINT16 Last) { return Index >= First && Index <= Last; }
// The entries whose match is checked against the PCI function at their bus/device/function.
constexpr BOOLEAN IsPciLocatedBbsIndex(UINT16 Index) {
  return BbsIndexInRange(Index, LEGACY_BBS_INDEX_MATCH_PCI_FIRST, LEGACY_BBS_INDEX_MATCH_PCI_LAST);
}

// ---- Entry fields --------------------------------------------------------------------------
// BBS device types with no device behind them.
inline constexpr UINT16 BBS_TYPE_NONE = 0x00;
inline constexpr UINT16 BBS_TYPE_UNKNOWN = 0xFF;
inline constexpr UINT32 BBS_IBV1_SATA_PORT = 1u << 4;  // IBV1 names a SATA port (the rest of IBV1)
inline constexpr UINT8 BBS_CLASS_MASS_STORAGE = 0x01;
inline constexpr UINT8 BBS_SUBCLASS_NVME = 0x08;       // IBV2 is the namespace ID
// Entries beyond this are never looked at, whatever count the CSM reports.
inline constexpr UINT16 BBS_TABLE_MAX_ENTRIES = 256;

// ---- The table -----------------------------------------------------------------------------
// The CSM's table with a count never above BBS_TABLE_MAX_ENTRIES (0 without a table).
struct BBS_TABLE_VIEW {
  BBS_TABLE *Entries;
  UINTN Count;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios;  // the interface the table came from (null in a hand-made view)
};

// Locates the legacy BIOS interface and reads its BBS table into View. EFI_UNSUPPORTED without the
// interface (or without its GetBbsInfo), or the status of a failing GetBbsInfo; View is then empty.
EFI_STATUS GetBbsTable(BBS_TABLE_VIEW *View);
// The same for an interface the caller located itself (a caller that reports the look-up's own
// status): EFI_UNSUPPORTED for a null interface or one without GetBbsInfo.
EFI_STATUS ReadBbsTable(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, BBS_TABLE_VIEW *View);

// ---- Entry tests ---------------------------------------------------------------------------
// The SATA port an entry describes (IBV1 bit 4 set, the port in the other bits). FALSE otherwise.
inline BOOLEAN BbsEntrySataPort(const BBS_TABLE &Entry, UINT32 *Port) {
  if ((Entry.IBV1 & BBS_IBV1_SATA_PORT) == 0) return FALSE;
  *Port = Entry.IBV1 & ~BBS_IBV1_SATA_PORT;
  return TRUE;
}
// An NVMe controller's entry (mass storage, sub-class NVMe).
inline BOOLEAN IsNvmeBbsEntry(const BBS_TABLE &Entry) {
  return Entry.Class == BBS_CLASS_MASS_STORAGE && Entry.SubClass == BBS_SUBCLASS_NVME ? TRUE : FALSE;
}
// The entry's PCI function is at Bus/Device/Function.
inline BOOLEAN BbsEntryAtPciLocation(const BBS_TABLE &Entry, UINTN Bus, UINTN Device, UINTN Function) {
  return Entry.Bus == Bus && Entry.Device == Device && Entry.Function == Function ? TRUE : FALSE;
}

// The BBS index of a legacy option: the first 16-bit word of its optional data. FALSE without one.
BOOLEAN LegacyOptionBbsIndex(const BOOT_LOAD_OPTION *Option, UINT16 *Index);
// The same, 0 without one.
inline UINT16 BbsIndexOfOption(const BOOT_LOAD_OPTION *Option) {
  UINT16 Index = 0;
  return LegacyOptionBbsIndex(Option, &Index) ? Index : 0;
}

// Entry BbsIndex of the table against an inventory device. The entry's DeviceType narrows *Class
// (hard disk: 2, CD-ROM or embedded network: 1, others leave it); the device must have every
// class bit of *Class. Indexes 1-7 then need the device's path to hold the entry's SATA port (IBV1
// bit 4), an NVMe node (class 1, sub-class 8) or else an ATAPI node; indexes 18-28 match (their
// PCI function is checked by the caller); any other index, one at or beyond the table's count, an
// empty entry (type 0 or 0xFF) and null arguments do not match.
BOOLEAN MatchesBbsEntry(const BBS_TABLE_VIEW *BbsTable, UINT16 BbsIndex, const BOOT_DEVICE *Device, UINT8 *Class);
