// ENCRYPTED_BOOT_MODE_PROTOCOL: a platform component that switches the platform into the mode an
// operating system on an encrypted volume needs while it starts. The boot manager library reads the
// current mode, sets ENCRYPTED_BOOT_MODE_ENCRYPTED_VOLUME before it starts such an OS loader and puts
// the kept mode back when the loader returns:
//
//   UINT32 Kept = 0;
//   Mode->GetBootMode(&Kept);
//   UINT32 Boot = ENCRYPTED_BOOT_MODE_ENCRYPTED_VOLUME;
//   Mode->SetBootMode(&Boot);
//   ... start the image ...
//   Mode->SetBootMode(&Kept);
//
// Both operations take the 32-bit mode by pointer and no interface pointer.
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEncryptedBootModeProtocolGuid = {
    0x1759F9A6, 0x8B86, 0x42FB, {0xBC, 0xBF, 0xEA, 0x98, 0x71, 0xBF, 0xAE, 0x49}};

// The mode set for the boot of a disk that carries an encrypted volume.
inline constexpr UINT32 ENCRYPTED_BOOT_MODE_ENCRYPTED_VOLUME = 2;

struct ENCRYPTED_BOOT_MODE_PROTOCOL {
  EFI_STATUS(EFIAPI *GetBootMode)(UINT32 *Mode);        // slot 0
  EFI_STATUS(EFIAPI *SetBootMode)(const UINT32 *Mode);  // slot 1
};
static_assert(sizeof(ENCRYPTED_BOOT_MODE_PROTOCOL) == 16);
