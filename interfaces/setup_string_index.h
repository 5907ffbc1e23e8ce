// SETUP_STRING_INDEX_PROTOCOL: installed by Configurator. Resolves a setup string index (the number
// by which drivers name a display string of the setup forms) into the HII handle of the form set
// that shows it and the string ID there.
//
//   SETUP_STRING_INDEX_PROTOCOL *Index = ...;
//   EFI_HII_HANDLE Handle; EFI_STRING_ID Id;
//   if (!EFI_ERROR(Index->GetSetupStringId(14, &Handle, &Id))) ... set the string Id of Handle ...
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_hii.h"

inline constexpr EFI_GUID gSetupStringIndexProtocolGuid = {
    0xBD5C43F3, 0x7BEB, 0x4764, {0x85, 0x5C, 0x22, 0xA1, 0xD7, 0x93, 0xAD, 0xEC}};

// Indexes above this are refused with EFI_INVALID_PARAMETER; indexes up to it that the table does
// not hold answer EFI_NOT_FOUND.
inline constexpr UINT32 SETUP_STRING_INDEX_MAX = 126;

typedef EFI_STATUS(EFIAPI *SETUP_STRING_INDEX_GET)(UINT32 Index, EFI_HII_HANDLE *Handle, EFI_STRING_ID *StringId);

struct SETUP_STRING_INDEX_PROTOCOL {
  SETUP_STRING_INDEX_GET GetSetupStringId;
};
static_assert(sizeof(SETUP_STRING_INDEX_PROTOCOL) == 8);
