// Device categories and classification for Sequencer.
//
// The platform publishes its bootable devices through PLATFORM_SERVICES_PROTOCOL: one BOOT_DEVICE
// list for UEFI boot (member 44), one for legacy boot (member 43), and a table of protected option
// descriptions (member 45). This file reads that inventory (every walk bounded, since the lists
// belong to another component), keeps Sequencer's per-kind working arrays for the boot, numbers
// the category labels shown in setup (HDD:SATA:1, NETWORK IPV4:EXPANSION:1 ...) and offers the small
// classification tests (USB, restricted removable, network, SATA, present, protected) that the
// reconciliation, device options and setup pages share.
//
// Typical use:
//   PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
//   BootDeviceWalker Walk(GetInventoryList(Services, DEVICE_KIND_UEFI));
//   while (BOOT_DEVICE *Device = Walk.Next()) { ... Device->Key, Device->DevicePath ... }
//
//   DEVICE_KIND_STATE *Uefi = GetDeviceKindState(DEVICE_KIND_UEFI);
//   NumberCategoryNames(DEVICE_KIND_UEFI, Uefi->Present, Uefi->PresentCount);
//   ... Uefi->Present[i].CategoryName is "HDD:SATA:1" ...
#pragma once

#include "bootmanager/legacy_options.h"
#include "bootmanager/load_options.h"
#include "bootmanager/option_classes.h"
#include "interfaces/platform_services.h"
#include "platform/device_path.h"
#include "platform/uefi_legacy.h"
#include "platform/uefi_protocols.h"

// ---- Kinds -----------------------------------------------------------------------------
typedef UINT32 DEVICE_KIND;
inline constexpr DEVICE_KIND DEVICE_KIND_UEFI = 0;
inline constexpr DEVICE_KIND DEVICE_KIND_LEGACY = 1;
inline constexpr DEVICE_KIND DEVICE_KIND_COUNT = 2;

// ---- Bounds on outside data ------------------------------------------------------------
// Inventory lists are walked at most this many records: a corrupted list with a cycle that
// never returns to its head ends here instead of looping forever.
inline constexpr UINTN INVENTORY_WALK_LIMIT = 1024;
// The protected-description table is read for at most this many strings.
inline constexpr UINTN PROTECTED_DESCRIPTION_LIMIT = 256;
// Category names are read for at most this many characters (longer names are cut).
inline constexpr UINTN CATEGORY_NAME_MAX_CHARS = 64;
// A device path whose size is not known (inventory records, handle paths) is walked within 64 KiB.
inline constexpr UINTN DEVICE_PATH_WALK_LIMIT = 0x10000;
// Room for any label of the numbering table with its ":n" suffix.
inline constexpr UINTN CATEGORY_LABEL_MAX_CHARS = 48;

// ---- Inventory reader -------------------------------------------------------------------
// The platform services interface, or null when it is not installed; located once per pass
// (PassPlatformServices in sequencer_state.h).
PLATFORM_SERVICES_PROTOCOL *LocatePlatformServices();
// Member 44 (UEFI) or 43 (legacy) of the interface; null for no interface, no list or a bad kind.
LIST_ENTRY *GetInventoryList(const PLATFORM_SERVICES_PROTOCOL *Services, DEVICE_KIND Kind);
// TRUE when the list is absent or holds no record.
BOOLEAN InventoryListIsEmpty(const LIST_ENTRY *Head);

// Walks a BOOT_DEVICE list from its head. Stops at the head, at a null link and after
// INVENTORY_WALK_LIMIT records. The next link is read before a record is handed out, so the
// caller may unlink and free the record it was just given (and only that one).
class BootDeviceWalker {
 public:
  explicit BootDeviceWalker(const LIST_ENTRY *Head)
      : Head_(Head), Next_(Head != nullptr ? Head->ForwardLink : nullptr) {}
  BOOT_DEVICE *Next();

 private:
  const LIST_ENTRY *Head_;
  LIST_ENTRY *Next_;
  UINTN Seen_ = 0;
};

// ---- Working arrays per kind --------------------------------------------------------------
// A bootable option of the kind: its number and private copies of description and path.
struct EXISTING_OPTION {
  UINT16 OptionNumber;
  CHAR16 *Description;                 // pool copy, owned
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // pool copy, owned
};

// A device found present in this pass, with the option that serves it.
struct PRESENT_DEVICE {
  UINT64 SortKey;
  UINT16 OptionNumber;
  BOOT_DEVICE *Device;                   // inventory record or tracked copy (not owned)
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the device's path (not owned)
  // The device's category label as numbered by NumberCategoryNames (pool, owned); null before
  // numbering or when the device has no category. The inventory record itself is never changed.
  CHAR16 *CategoryName;
};

inline constexpr UINTN DEVICE_ARRAY_MIN_CAPACITY = 25;

// Sequencer's state for one kind, kept for the whole boot.
struct DEVICE_KIND_STATE {
  LIST_ENTRY Tracked;  // private BOOT_DEVICE copies that received an option; see the tracked helpers
  EXISTING_OPTION *Existing;
  UINTN ExistingCount;
  PRESENT_DEVICE *Present;
  UINTN PresentCount;
  UINTN Capacity;  // 0 until a pass sets it; read through PresentCapacity()
};

// The state of a kind; null for a kind of 2 or more.
DEVICE_KIND_STATE *GetDeviceKindState(DEVICE_KIND Kind);
// The remembered capacity: the larger of 25 and what a pass stored.
UINTN PresentCapacity(const DEVICE_KIND_STATE *State);
// Stores max(previous, ExistingCount + TrackedCount) and returns it.
UINTN UpdatePresentCapacity(DEVICE_KIND_STATE *State, UINTN ExistingCount, UINTN TrackedCount);

// Frees the arrays (each entry's copies, then the array) and clears the counts.
VOID ReleaseExistingOptions(DEVICE_KIND_STATE *State);
VOID ReleasePresentDevices(DEVICE_KIND_STATE *State);

// Tracked devices: private 88-byte copies linked through their Link.
// The list head of a kind, initialised on first use; null for a bad kind.
LIST_ENTRY *TrackedDevices(DEVICE_KIND Kind);
// A pool copy of all 88 bytes of an inventory record (not linked); null on exhaustion.
BOOT_DEVICE *CopyBootDevice(const BOOT_DEVICE *Device);
// Links a copy from CopyBootDevice at the end of the kind's tracked list.
VOID AppendTrackedDevice(DEVICE_KIND Kind, BOOT_DEVICE *Copy);
// Unlinks a tracked copy and frees it.
VOID RemoveTrackedDevice(BOOT_DEVICE *Copy);
UINTN TrackedDeviceCount(DEVICE_KIND Kind);

// Frees every array and tracked copy of both kinds and forgets the capacities (for tests and for
// a host process that runs several boots).
VOID ResetDeviceCategoryState();

// ---- Category labels ------------------------------------------------------------------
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

// BBS table indices with a fixed meaning in the platform's layout.
// (the platform's BBS conventions are defined once, in bootmanager/legacy_options.h)
inline constexpr UINT16 BBS_INDEX_CDROM = LEGACY_BBS_INDEX_USB_CDROM;
inline constexpr UINT16 BBS_INDEX_ONBOARD_FIRST = LEGACY_BBS_INDEX_DISK_FIRST;
inline constexpr UINT16 BBS_INDEX_ONBOARD_LAST = LEGACY_BBS_INDEX_DISK_LAST;
inline constexpr UINT16 BBS_INDEX_EXPANSION_FIRST = LEGACY_BBS_INDEX_ADDIN_FIRST;
inline constexpr UINT16 BBS_INDEX_EXPANSION_LAST = LEGACY_BBS_INDEX_ADDIN_LAST;
// BBS device types.
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 2;
inline constexpr UINT16 BBS_TYPE_CDROM = 3;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 6;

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

// ---- Classification -------------------------------------------------------------------
// The BBS index of a legacy option: the first 16-bit word of its optional data, 0 without one.
UINT16 BbsIndexOfOption(const BOOT_LOAD_OPTION *Option);
// The DeviceType of a path that starts with a BBS node; FALSE when it does not.
BOOLEAN GetBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT16 *DeviceType);
// TRUE when the path holds a node of this type and subtype before its end (or first bad) node.
BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType);

// TRUE when the tag's DeviceClass is 1 (removable block device), the option is not USB, its path is
// not a BBS path of DeviceType 6 (embedded network) and does not end with an IPv4 or IPv6 node.
BOOLEAN IsRestrictedRemovable(const BOOT_LOAD_OPTION *Option);
// The first SATA node (3/18) of a path, when one lies before the end (or first bad) node and is long
// enough to hold its port numbers.
BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, const SATA_DEVICE_PATH **Node);
BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node);

// Whether a device path names a handle exactly (the end node aside): first a handle with block
// I/O, else one with a simple file system, else one with load file. Returns the block I/O interface
// when the block I/O handle matched; *Present is TRUE for any match.
EFI_BLOCK_IO_PROTOCOL *IsDevicePathPresent(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Present);
// The same for an option; a short-form hard-drive path is expanded first (not present when it
// cannot be expanded).
EFI_BLOCK_IO_PROTOCOL *IsOptionPresent(const BOOT_LOAD_OPTION *Option, BOOLEAN *Present);

// TRUE for a UEFI option (non-BBS path) whose description is in the platform's protected table.
BOOLEAN IsProtectedDescription(const BOOT_LOAD_OPTION *Option);

// Network mode: TRUE at once when both paths end with IPv4 or both with IPv6 nodes. Otherwise (and
// always in plain mode) DevicePathMatches(A, B).
BOOLEAN DeviceMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, BOOLEAN NetworkMode);

// The PCI function at the BBS entry's bus/device/function exists and its device path matches Path
// (DeviceMatches, in network mode when NetworkMode is TRUE). The legacy adoption of device options
// asks in plain mode, the legacy reconciliation in network mode.
BOOLEAN PciFunctionOfBbsEntryMatches(const BBS_TABLE &Entry, const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN NetworkMode);
