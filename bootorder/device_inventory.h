// The platform's boot-device inventory and Sequencer's per-kind working sets.
//
// The platform publishes its bootable devices through PLATFORM_SERVICES_PROTOCOL: one BOOT_DEVICE
// list for UEFI boot (member 44), one for legacy boot (member 43). This file reads that inventory
// (every walk bounded, since the lists belong to another component) and keeps Sequencer's per-kind
// working arrays and tracked device copies for the boot.
//
// Typical use:
//   PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
//   BootDeviceWalker Walk(GetInventoryList(Services, DEVICE_KIND_UEFI));
//   while (BOOT_DEVICE *Device = Walk.Next()) { ... Device->Key, Device->DevicePath ... }
#pragma once

#include "interfaces/platform_services.h"
#include "platform/device_path.h"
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
