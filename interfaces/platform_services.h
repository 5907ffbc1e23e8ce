// PLATFORM_SERVICES_PROTOCOL: the platform component that publishes the boot-device inventory
// (one BOOT_DEVICE list for UEFI boot, one for legacy boot, and a table of protected option
// descriptions). Only the members this system touches are named; the interface is a table of
// eight-byte slots counted from 0, and the rest of it belongs to the platform.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPlatformServicesProtocolGuid = {
    0x1B1872A5, 0x8765, 0x4AFA, {0xAD, 0xCB, 0x8C, 0x9E, 0x64, 0x8A, 0x2A, 0x12}};

// Doubly linked list linkage as the UEFI core lays it out (forward link first).
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(offsetof(LIST_ENTRY, ForwardLink) == 0);
static_assert(offsetof(LIST_ENTRY, BackLink) == 8);

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;

// Device classes of BOOT_DEVICE.DeviceClass (other values pass through unchanged).
inline constexpr UINT8 BOOT_DEVICE_CLASS_REMOVABLE = 1;
inline constexpr UINT8 BOOT_DEVICE_CLASS_FIXED = 2;

// One inventory record, shared with the platform component: the layout is fixed.
struct BOOT_DEVICE {
  LIST_ENTRY Link;                        // 0
  UINT64 Key;                             // 16: device identity; low 16 bits become the tag's DeviceKey
  UINT16 OptionNumber;                    // 24: the Boot#### serving the device (Sequencer's own copy)
  UINT8 Reserved26[6];                    // 26
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;   // 32
  EFI_HII_HANDLE HiiHandle;               // 40: package holding the display name
  EFI_STRING_ID NameId;                   // 48: display name in that package
  UINT8 Reserved50[6];                    // 50
  UINT64 SortKey;                         // 56: boot priority, lower first
  UINT8 DeviceClass;                      // 64: BOOT_DEVICE_CLASS_*
  BOOLEAN DeviceEnabled;                  // 65
  BOOLEAN Managed;                        // 66: Sequencer keeps a tagged option for the device
  UINT8 Reserved67[5];                    // 67
  CHAR16 *CategoryName;                   // 72: "HDD:SATA", ...
  UINT16 Slot;                            // 80: order within the category, 1-255
  UINT8 Reserved82[6];                    // 82
};
static_assert(sizeof(BOOT_DEVICE) == 88);
static_assert(offsetof(BOOT_DEVICE, Link) == 0);
static_assert(offsetof(BOOT_DEVICE, Key) == 16);
static_assert(offsetof(BOOT_DEVICE, OptionNumber) == 24);
static_assert(offsetof(BOOT_DEVICE, DevicePath) == 32);
static_assert(offsetof(BOOT_DEVICE, HiiHandle) == 40);
static_assert(offsetof(BOOT_DEVICE, NameId) == 48);
static_assert(offsetof(BOOT_DEVICE, SortKey) == 56);
static_assert(offsetof(BOOT_DEVICE, DeviceClass) == 64);
static_assert(offsetof(BOOT_DEVICE, DeviceEnabled) == 65);
static_assert(offsetof(BOOT_DEVICE, Managed) == 66);
static_assert(offsetof(BOOT_DEVICE, CategoryName) == 72);
static_assert(offsetof(BOOT_DEVICE, Slot) == 80);

// Member 45: option descriptions that no device rule may touch.
struct PROTECTED_DESCRIPTION_TABLE {
  CHAR16 **Descriptions;  // array of Count UCS-2 strings
  UINT64 Count;
};
static_assert(sizeof(PROTECTED_DESCRIPTION_TABLE) == 16);
static_assert(offsetof(PROTECTED_DESCRIPTION_TABLE, Count) == 8);

struct PLATFORM_SERVICES_PROTOCOL;
// Member 39: called with a single integer argument.
typedef VOID(EFIAPI *PLATFORM_SERVICES_VALUE_CALL)(UINTN Value);
// Member 40: called once at start-up with the interface itself (result ignored).
typedef EFI_STATUS(EFIAPI *PLATFORM_SERVICES_STARTUP_CALL)(PLATFORM_SERVICES_PROTOCOL *This);

inline constexpr UINTN PLATFORM_SERVICES_SLOT_COUNT = 46;

struct PLATFORM_SERVICES_PROTOCOL {
  VOID *PlatformSlots[39];                             // 0-38: not used by this system
  PLATFORM_SERVICES_VALUE_CALL ValueCall;              // 39
  PLATFORM_SERVICES_STARTUP_CALL StartupCall;          // 40
  VOID *PlatformSlots41[2];                            // 41-42
  LIST_ENTRY *LegacyDeviceList;                        // 43: head, or null
  LIST_ENTRY *UefiDeviceList;                          // 44: head, or null
  PROTECTED_DESCRIPTION_TABLE *ProtectedDescriptions;  // 45: or null
};
static_assert(sizeof(PLATFORM_SERVICES_PROTOCOL) == PLATFORM_SERVICES_SLOT_COUNT * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, ValueCall) == 39 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, StartupCall) == 40 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, LegacyDeviceList) == 43 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, UefiDeviceList) == 44 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, ProtectedDescriptions) == 45 * 8);
