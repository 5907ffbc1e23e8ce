// SETUP_STRING_PROTOCOL: the setup string channel. Sequencer hands the setup driver the texts that
// name the entries of its boot-order lists (one line per entry) under fixed string IDs; what the
// setup driver does with them is its own business.
//
// The interface is a table of eight-byte slots counted from 0:
//   slot 0  SetSetupString (StringId, Text) -> EFI_STATUS
// The call carries no interface pointer; the text stays owned by the caller.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gSetupStringProtocolGuid = {
    0x4C55150B, 0x5245, 0x4F24, {0xAE, 0x9E, 0x9C, 0xEA, 0x02, 0x55, 0xF9, 0x86}};

// String IDs of the boot-order list texts.
inline constexpr UINT32 SETUP_STRING_ID_LEGACY_MARSHAL = 0x7A;
inline constexpr UINT32 SETUP_STRING_ID_UEFI_MARSHAL = 0x7B;

typedef EFI_STATUS(EFIAPI *SETUP_STRING_SET)(UINT32 StringId, CHAR16 *Text);

struct SETUP_STRING_PROTOCOL {
  SETUP_STRING_SET SetSetupString;  // slot 0
};
static_assert(sizeof(SETUP_STRING_PROTOCOL) == 8);
static_assert(offsetof(SETUP_STRING_PROTOCOL, SetSetupString) == 0);
