// Building HII string packages (EFI_HII_PACKAGE_STRINGS) from a driver's string tables.
//
//   HII_STRING_SOURCE Source = {"en-US", kLanguageNameId, kCount, &TextOf, &Table};
//   UINTN Size = HiiStringPackageSize(Source);
//   ... room for Size bytes at At ...
//   At = WriteHiiStringPackage(At, Source);
//
// String IDs run from 1 to Count in order, each one EFI_HII_SIBT_STRING_UCS2 block; an ID whose text
// is null is left out, and a run of left-out IDs becomes EFI_HII_SIBT_SKIP1 blocks (at most 255 IDs
// each), so that the IDs after it keep their numbers.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_hii_database.h"

struct HII_STRING_SOURCE {
  const CHAR8 *Language;        // RFC 4646 tag, NUL-terminated
  EFI_STRING_ID LanguageName;   // the ID of the language's own name
  UINTN Count;                  // IDs 1..Count
  const CHAR16 *(*Text)(const VOID *Context, UINTN Id);  // null: the ID is left out
  const VOID *Context;
};

// Bytes of the package, header included.
UINTN HiiStringPackageSize(const HII_STRING_SOURCE &Source);
// Writes the package (HiiStringPackageSize bytes) at At and returns the byte after it.
UINT8 *WriteHiiStringPackage(UINT8 *At, const HII_STRING_SOURCE &Source);

// A package list with the given GUID holding one string package per source, then the end package.
// EFI_OUT_OF_RESOURCES when the list cannot be allocated, EFI_BAD_BUFFER_SIZE when a package or the
// list is longer than a package header can state.
EFI_STATUS BuildHiiStringPackageList(const EFI_GUID &ListGuid, const HII_STRING_SOURCE *Sources, UINTN Count,
                                     PoolBuffer *Out);
