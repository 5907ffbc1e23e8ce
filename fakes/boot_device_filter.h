// A configurable stand-in for the platform's BOOT_DEVICE_FILTER_PROTOCOL: it excludes the device
// paths it was given (compared byte for byte, end node included) and includes every other device.
// It counts its calls and can be made to fail, to show that a failing filter keeps the device.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// can serve inside a VM harness.
//
//   BootDeviceFilter Filter;                       // must outlive its installation
//   Filter.Exclude(Path, PathSize);                // the whole path with its end node
//   Filter.Install(gBS);                           // BOOT_DEVICE_FILTER_PROTOCOL on a new handle
//   ... driver code runs ...
//   EXPECT_EQ(Filter.Excluded(), 1u);
//   Filter.Uninstall(gBS);
//
// The protocol's operation has no interface argument, so the installed instance answers it; only
// one instance can be installed at a time.
#pragma once

#include <stddef.h>

#include "interfaces/boot_device_filter.h"
#include "platform/uefi_tables.h"

class BootDeviceFilter {
 public:
  static constexpr UINTN kMaxPaths = 16;
  static constexpr UINTN kMaxPathBytes = 512;

  BootDeviceFilter() { Reset(); }
  BootDeviceFilter(const BootDeviceFilter &) = delete;
  BootDeviceFilter &operator=(const BootDeviceFilter &) = delete;
  ~BootDeviceFilter();

  // Forgets the excluded paths, the failure status and the counters.
  VOID Reset();
  // Excludes the device with exactly this path (Size bytes, end node included).
  // EFI_OUT_OF_RESOURCES when the table is full, EFI_INVALID_PARAMETER for a path that does not fit
  // or is not a well-formed path of Size bytes.
  EFI_STATUS Exclude(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size);
  // Every call then returns Status (an error status leaves *Include as the caller preset it).
  VOID FailWith(EFI_STATUS Status) { FailStatus_ = Status; }

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  EFI_HANDLE InstalledHandle() const { return Handle_; }
  BOOT_DEVICE_FILTER_PROTOCOL *Interface() { return &Protocol_; }

  // Inspection.
  UINTN ExcludedPathCount() const { return PathCount_; }
  UINTN Calls() const { return Calls_; }
  UINTN Excluded() const { return ExcludedCalls_; }

 private:
  struct PathEntry {
    UINT8 Bytes[kMaxPathBytes];
    UINTN Size;
  };

  static EFI_STATUS EFIAPI OnFilter(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include);
  BOOLEAN IsExcluded(const EFI_DEVICE_PATH_PROTOCOL *Path) const;

  // The interface comes first, as in every stand-in of this tree.
  BOOT_DEVICE_FILTER_PROTOCOL Protocol_;
  PathEntry Paths_[kMaxPaths];
  UINTN PathCount_ = 0;
  EFI_STATUS FailStatus_ = EFI_SUCCESS;
  EFI_HANDLE Handle_ = nullptr;
  UINTN Calls_ = 0;
  UINTN ExcludedCalls_ = 0;
};
