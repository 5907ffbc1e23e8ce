/*
 * Keeps the image handle and system tables in globals and answers protocol, handle and
 * configuration-table lookups through them. The lookups depend on what InitializeLibrary stored:
 * FindConfigurationTable walks gST, the others go through gBS. Absence comes back as null; only
 * InstallProtocolOnHandle returns a status.
 */
#include "platform/services.h"

#include "platform/guids.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
VOID *gDS = nullptr;
VOID *gHobList = nullptr;

VOID InitializeLibrary(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  // Both lookups walk gST, so they must follow its assignment; a null SystemTable leaves both
  // null.
  gDS = FindConfigurationTable(gEfiDxeServicesTableGuid);
  gHobList = FindConfigurationTable(gEfiHobListGuid);
}

VOID *FindConfigurationTable(const EFI_GUID &Guid) {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    if (gST->ConfigurationTable[i].VendorGuid == Guid) return gST->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS InstallProtocolOnHandle(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  if (gBS == nullptr || Handle == nullptr) return EFI_NOT_READY;
  return gBS->InstallProtocolInterface(Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
}

EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  return HandleInterface<EFI_DEVICE_PATH_PROTOCOL>(Handle, gEfiDevicePathProtocolGuid);
}

EFI_HANDLE LocatePathOwner(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = HandleDevicePath(Handle);
  if (Remaining == nullptr) return nullptr;
  EFI_HANDLE Owner = nullptr;
  // LocateDevicePath moves the pointer it is given past the matched part, so it gets a local one
  // and the installed path stays unchanged.
  if (EFI_ERROR(gBS->LocateDevicePath(&Guid, &Remaining, &Owner))) return nullptr;
  return Owner;
}
