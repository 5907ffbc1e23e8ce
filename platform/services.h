// Thin access to the boot, runtime and DXE services for every driver, on both targets.
//
// Each driver calls InitializeLibrary() first in its entry point. Every image (and, on the host,
// every driver shared object) has its own copy of these globals, as in real firmware.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_protocols.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern VOID *gDS;       // DXE services table, or null when the configuration table lacks it
extern VOID *gHobList;  // start of the HOB list, or null

// The module caller ID that status codes of this image carry. Each driver defines it.
extern const EFI_GUID *gCallerId;

// Stores the image handle and the tables and looks up the DXE-services and HOB-list
// configuration tables.
VOID InitializeLibrary(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Finds a configuration table by GUID; null when absent.
VOID *FindConfigurationTable(const EFI_GUID &Guid);

// LocateProtocol with no registration key; null when the protocol is absent.
template <typename T>
T *LocateProtocolInterface(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// Decided by LocateProtocol's status, not by the interface pointer: marker protocols (the
// full-boot marker) are installed with a null interface, which firmware hands back as is.
inline BOOLEAN IsProtocolInstalled(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return gBS != nullptr && !EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface));
}

// HandleProtocol that accepts a null handle; null when the handle does not carry the protocol.
template <typename T>
T *HandleInterface(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// The device path installed on Handle, or null (also for a null handle).
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle);

// The handle carrying Guid that owns the longest prefix of Handle's device path; null when Handle
// has no device path or no such handle exists.
EFI_HANDLE LocatePathOwner(EFI_HANDLE Handle, const EFI_GUID &Guid);

// Installs one protocol on a new handle (Handle null) or on an existing one.
EFI_STATUS InstallProtocolOnHandle(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);

// The handles carrying a protocol (LocateHandleBuffer ByProtocol), freed when it goes out of scope.
// Status() keeps LocateHandleBuffer's status; on failure the list is empty.
class HandleBuffer {
 public:
  explicit HandleBuffer(const EFI_GUID &Protocol) {
    EFI_HANDLE *Buffer = nullptr;
    Status_ = gBS == nullptr ? EFI_NOT_READY : gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count_, &Buffer);
    if (EFI_ERROR(Status_)) {
      Count_ = 0;
    } else {
      Handles_.Reset(Buffer);
    }
  }
  EFI_STATUS Status() const { return Status_; }
  UINTN Count() const { return Count_; }
  EFI_HANDLE operator[](UINTN I) const { return Handles_[I]; }

 private:
  PoolPtr<EFI_HANDLE> Handles_;
  UINTN Count_ = 0;
  EFI_STATUS Status_ = EFI_NOT_FOUND;
};
