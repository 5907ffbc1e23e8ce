// The <ConfigHdr> of an HII configuration string ("GUID=<32 hex>&NAME=<4 hex per character>&PATH=...")
// read within the string's bounds: the GUID (bytes in memory order, two digits each) and the
// variable name (four digits per UCS-2 character, most significant first).
//
//   CONFIG_HEADER H;
//   if (EFI_ERROR(ParseConfigHeader(Request, &H))) return EFI_INVALID_PARAMETER;
//   gRT->GetVariable(H.Name, &H.Guid, ...);
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

// The <ConfigHdr> at the start of a configuration string: GUID and the variable name.
struct CONFIG_HEADER {
  EFI_GUID Guid;
  CHAR16 Name[64];  // NUL-terminated
};
// Parses "GUID=<32 hex>&NAME=<4 hex per character>" at the start of Text, reading nothing past its
// NUL. The name ends at the next '&' or the NUL; a name of no characters, of a length that is not a
// multiple of four digits, with a non-hex digit, a NUL character or longer than the buffer is
// refused. EFI_SUCCESS or EFI_INVALID_PARAMETER.
EFI_STATUS ParseConfigHeader(const CHAR16 *Text, CONFIG_HEADER *Out);
