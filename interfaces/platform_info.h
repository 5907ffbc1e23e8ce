// PLATFORM_INFO_PROTOCOL: the outside component that describes the platform to setup in a 32-byte
// record; Configurator copies its bytes into the display-control variable PlatformSupport, whose
// bytes the form conditions test. What each byte means belongs to the platform.
//
//   PLATFORM_INFO_PROTOCOL *Info = ...;
//   UINT8 Record[PLATFORM_INFO_RECORD_SIZE] = {};
//   if (!EFI_ERROR(Info->GetPlatformInfo(Record))) ...
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPlatformInfoProtocolGuid = {
    0xA1B8CF93, 0xF8C0, 0x440F, {0xAF, 0x50, 0x52, 0xEC, 0x4C, 0xF2, 0xA4, 0x2E}};

inline constexpr UINTN PLATFORM_INFO_RECORD_SIZE = 32;

typedef EFI_STATUS(EFIAPI *PLATFORM_INFO_GET)(UINT8 *Record);  // Record: PLATFORM_INFO_RECORD_SIZE bytes

struct PLATFORM_INFO_PROTOCOL {
  PLATFORM_INFO_GET GetPlatformInfo;  // slot 0
};
static_assert(sizeof(PLATFORM_INFO_PROTOCOL) == 8);
