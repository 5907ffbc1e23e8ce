// Installing a stand-in whose interface calls carry no pointer back to the object (a member
// without This): the calls find it through the one installed instance of its class, kept in a
// pointer of the stand-in's file.
//
//   EFI_STATUS Filter::Install(EFI_BOOT_SERVICES *Bs) {
//     return fakes::InstallInstance(Bs, gFilterGuid, &Protocol_, this, gInstalledFilter, Handle_);
//   }
#pragma once

#include "platform/uefi_tables.h"

namespace fakes {

// Installs Interface under Guid on a new handle (into Handle) and makes Self the installed
// instance from before the call on: a notification of the installation may call the interface
// from inside InstallProtocolInterface. EFI_ALREADY_STARTED while this object or another of the
// class is installed; on a failed installation nothing stays set.
template <typename T>
EFI_STATUS InstallInstance(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, VOID *Interface, T *Self, T *&Installed,
                           EFI_HANDLE &Handle) {
  if (Bs == nullptr) return EFI_INVALID_PARAMETER;
  if (Handle != nullptr || Installed != nullptr) return EFI_ALREADY_STARTED;
  Installed = Self;
  EFI_HANDLE H = nullptr;
  const EFI_STATUS S = Bs->InstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(S)) {
    Installed = nullptr;
    return S;
  }
  Handle = H;
  return EFI_SUCCESS;
}

// Uninstalls what InstallInstance installed; EFI_NOT_STARTED when it is not installed, the
// status of a failing UninstallProtocolInterface (the installation then stays as it was).
template <typename T>
EFI_STATUS UninstallInstance(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, VOID *Interface, T *Self, T *&Installed,
                             EFI_HANDLE &Handle) {
  if (Bs == nullptr) return EFI_INVALID_PARAMETER;
  if (Handle == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS S = Bs->UninstallProtocolInterface(Handle, &Guid, Interface);
  if (EFI_ERROR(S)) return S;
  Handle = nullptr;
  if (Installed == Self) Installed = nullptr;
  return EFI_SUCCESS;
}

}  // namespace fakes
