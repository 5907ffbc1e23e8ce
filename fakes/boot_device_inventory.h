// A configurable stand-in for the platform's boot-device inventory: PLATFORM_SERVICES_PROTOCOL
// with the UEFI and legacy BOOT_DEVICE lists (members 44 and 43), the protected-description table
// (member 45) and the two calls this system makes (members 39 and 40), counted.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// can serve inside a VM harness.
//
//   BootDeviceInventory Inventory;                 // must outlive its installation
//   BOOT_DEVICE_SETUP Disk = {};
//   Disk.Key = 0x11; Disk.DevicePath = Path; Disk.DevicePathSize = PathSize;
//   Disk.Name = u"Internal SSD"; Disk.SortKey = 1; Disk.DeviceClass = BOOT_DEVICE_CLASS_FIXED;
//   Disk.Enabled = TRUE; Disk.Managed = TRUE; Disk.Category = u"HDD:SATA"; Disk.Slot = 1;
//   Inventory.AddDevice(BOOT_DEVICE_LIST_UEFI, Disk);
//   Inventory.AddProtected(u"Recovery Console");
//   Inventory.Install(gBS);                        // PLATFORM_SERVICES_PROTOCOL on a new handle
//   ... driver code runs ...
//   EXPECT_EQ(Inventory.StartupCalls(), 1u);
//   Inventory.Uninstall(gBS);
#pragma once

#include <stddef.h>

#include "interfaces/platform_services.h"
#include "platform/uefi_tables.h"

enum BOOT_DEVICE_LIST_KIND : UINT32 { BOOT_DEVICE_LIST_UEFI = 0, BOOT_DEVICE_LIST_LEGACY = 1 };

// What a test gives for one record. Strings and the path are copied.
struct BOOT_DEVICE_SETUP {
  UINT64 Key;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // may be null
  UINTN DevicePathSize;                        // bytes including the end node
  const CHAR16 *Name;                          // display name, kept here for reports
  UINT64 SortKey;
  UINT8 DeviceClass;
  BOOLEAN Enabled;
  BOOLEAN Managed;
  const CHAR16 *Category;
  UINT16 Slot;
  VOID *HiiHandle;                             // package list holding the display name, or null
  UINT16 NameId;                               // string ID of the display name in it (0: none)
};

class BootDeviceInventory {
 public:
  static constexpr UINTN kMaxDevices = 512;         // per list (generated benchmark machines use hundreds)
  static constexpr UINTN kMaxPathBytes = 512;
  static constexpr UINTN kMaxNameChars = 64;        // with the NUL
  static constexpr UINTN kMaxCategoryChars = 40;    // with the NUL
  static constexpr UINTN kMaxProtected = 16;

  BootDeviceInventory() { Reset(); }
  ~BootDeviceInventory();
  BootDeviceInventory(const BootDeviceInventory &) = delete;
  BootDeviceInventory &operator=(const BootDeviceInventory &) = delete;

  // Empties both lists and the table, clears the counters; published members stay as set.
  VOID Reset();
  // EFI_OUT_OF_RESOURCES when the list is full, EFI_INVALID_PARAMETER for a path or string that
  // does not fit (nothing is added then).
  EFI_STATUS AddDevice(BOOT_DEVICE_LIST_KIND List, const BOOT_DEVICE_SETUP &Setup);
  EFI_STATUS AddProtected(const CHAR16 *Description);
  // Whether members 43 / 44 / 45 point at the data or are null.
  VOID PublishMembers(BOOLEAN Legacy, BOOLEAN Uefi, BOOLEAN Protected);
  // Publishes a caller-owned table as member 45 instead of the own one (a table whose count lies
  // or whose slots are null); the next PublishMembers or Reset goes back to the own table.
  VOID UseProtectedTable(CHAR16 **Descriptions, UINT64 Count);

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  EFI_HANDLE InstalledHandle() const { return Handle_; }
  PLATFORM_SERVICES_PROTOCOL *Interface() { return &Protocol_; }

  // Inspection.
  UINTN Count(BOOT_DEVICE_LIST_KIND List) const;
  BOOT_DEVICE *Record(BOOT_DEVICE_LIST_KIND List, UINTN Index);  // null past the end
  const CHAR16 *Name(BOOT_DEVICE_LIST_KIND List, UINTN Index) const;
  LIST_ENTRY *Head(BOOT_DEVICE_LIST_KIND List);
  UINTN ProtectedCount() const { return static_cast<UINTN>(ProtectedTable_.Count); }
  UINTN StartupCalls() const { return StartupCalls_; }
  UINTN ValueCalls() const { return ValueCalls_; }
  UINTN LastValue() const { return LastValue_; }

 private:
  struct Entry {
    BOOT_DEVICE Device;
    UINT8 Path[kMaxPathBytes];
    CHAR16 Name[kMaxNameChars];
    CHAR16 Category[kMaxCategoryChars];
  };
  struct DeviceList {
    LIST_ENTRY Head;
    Entry Entries[kMaxDevices];
    UINTN Count;
  };

  static EFI_STATUS EFIAPI OnStartup(PLATFORM_SERVICES_PROTOCOL *This);
  static VOID EFIAPI OnValue(UINTN Value);
  VOID Relink(DeviceList &L);
  VOID Publish();
  DeviceList &ListOf(BOOT_DEVICE_LIST_KIND List) { return List == BOOT_DEVICE_LIST_LEGACY ? Legacy_ : Uefi_; }
  const DeviceList &ListOf(BOOT_DEVICE_LIST_KIND List) const {
    return List == BOOT_DEVICE_LIST_LEGACY ? Legacy_ : Uefi_;
  }

  // The interface comes first: the call of member 40 finds the object from its argument.
  PLATFORM_SERVICES_PROTOCOL Protocol_;
  DeviceList Uefi_;
  DeviceList Legacy_;
  CHAR16 ProtectedStrings_[kMaxProtected][kMaxNameChars];
  CHAR16 *ProtectedPointers_[kMaxProtected];
  PROTECTED_DESCRIPTION_TABLE ProtectedTable_;
  PROTECTED_DESCRIPTION_TABLE ForeignTable_;
  BOOLEAN PublishLegacy_ = TRUE, PublishUefi_ = TRUE, PublishProtected_ = TRUE;
  EFI_HANDLE Handle_ = nullptr;
  UINTN StartupCalls_ = 0;
  UINTN ValueCalls_ = 0;
  UINTN LastValue_ = 0;
};
