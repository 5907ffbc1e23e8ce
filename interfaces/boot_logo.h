// EFI_BOOT_LOGO_PROTOCOL: the platform's record of the boot logo on the screen. The boot manager
// library drops the logo after a started image returns, by setting no image:
//
//   EFI_BOOT_LOGO_PROTOCOL *Logo = LocateProtocolInterface<EFI_BOOT_LOGO_PROTOCOL>(gEfiBootLogoProtocolGuid);
//   if (Logo != nullptr) Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEfiBootLogoProtocolGuid = {
    0xCDEA2BD3, 0xFC25, 0x4C1C, {0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x06, 0x49, 0x90}};

// One pixel of a block transfer (blue, green, red, reserved).
struct BOOT_LOGO_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};

struct EFI_BOOT_LOGO_PROTOCOL {
  // The logo's pixels (Width x Height) and where they were drawn; a null BltBuffer means no logo.
  EFI_STATUS(EFIAPI *SetBootLogo)(EFI_BOOT_LOGO_PROTOCOL *This, BOOT_LOGO_PIXEL *BltBuffer, UINTN DestinationX,
                                  UINTN DestinationY, UINTN Width, UINTN Height);
};
static_assert(sizeof(EFI_BOOT_LOGO_PROTOCOL) == 8);
