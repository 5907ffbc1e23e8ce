// FAST_BOOT_SERVICE_PROTOCOL: installed by QuickStart (on a new handle) when this boot may be a
// fast boot. The platform asks slot 1 whether the boot is still a fast boot and, when it is, calls
// slot 0, which boots the first fixed disk of the vendor lists directly and returns only when no
// fast boot happened:
//
//   FAST_BOOT_SERVICE_PROTOCOL *Fast = LocateProtocolInterface<FAST_BOOT_SERVICE_PROTOCOL>(gFastBootServiceProtocolGuid);
//   if (Fast != nullptr && Fast->IsFastBootActive()) Fast->TryFastBoot();
//   ... full boot: the platform's boot manager boots in BootOrder order ...
//
// The operations take no interface pointer.
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gFastBootServiceProtocolGuid = {
    0x74A06BC3, 0x0869, 0x4A5E, {0xAB, 0x54, 0xD2, 0xC2, 0x13, 0x48, 0x3B, 0x16}};

struct FAST_BOOT_SERVICE_PROTOCOL {
  VOID(EFIAPI *TryFastBoot)();           // slot 0
  BOOLEAN(EFIAPI *IsFastBootActive)();   // slot 1
};
static_assert(sizeof(FAST_BOOT_SERVICE_PROTOCOL) == 16);
