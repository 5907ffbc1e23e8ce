// The legacy memory region (the first 1 MiB, where the CSM keeps its BBS table strings) and a
// bounded reader for the real-mode strings it holds.
//
// Where the region lies comes from one place, GetLegacyMemoryRegion: in firmware it is the
// identity-mapped physical memory below 0x100000; on the host the emulated CSM hands out its
// low-memory image. Every read checks the linear address against that region first.
//
//   CHAR8 Text[BBS_STRING_READ_BUFFER];
//   UINTN Length = 0;
//   EFI_STATUS S = ReadLegacyAsciiString(Entry->DescStringSegment, Entry->DescStringOffset, 60,
//                                        Text, sizeof(Text), &Length);
//   // EFI_NOT_FOUND: no string (address 0); EFI_INVALID_PARAMETER: outside the region
#pragma once

#include "platform/uefi_base.h"

inline constexpr UINTN LEGACY_MEMORY_LIMIT = 0x100000;  // the region never extends past 1 MiB

// Base (as an address: 0 in firmware) and size of the legacy memory region. EFI_UNSUPPORTED when
// the platform has none (the host without an emulated CSM).
EFI_STATUS GetLegacyMemoryRegion(UINTN *Base, UINTN *Size);

// Linear address of a real-mode segment:offset pair.
constexpr UINTN LegacyLinearAddress(UINT16 Segment, UINT16 Offset) {
  return static_cast<UINTN>(Segment) * 16 + Offset;
}

// Copies the NUL-terminated ASCII string at Segment:Offset into Out (OutChars characters of room,
// NUL included) and sets *Length to the characters copied. The copy stops at the string's NUL, at
// MaxChars characters, at the room in Out, or at the end of the legacy memory region, whichever
// comes first; no byte outside the region is read. Out always ends with a NUL (OutChars > 0).
// EFI_NOT_FOUND: the address is 0 (no string). EFI_INVALID_PARAMETER: the address lies outside
// the region, or a pointer argument is null / OutChars is 0. EFI_UNSUPPORTED: no region.
EFI_STATUS ReadLegacyAsciiString(UINT16 Segment, UINT16 Offset, UINTN MaxChars, CHAR8 *Out, UINTN OutChars,
                                 UINTN *Length);
