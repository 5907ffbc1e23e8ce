// Sequencer's own HII strings: six strings in 15 languages, registered as one HII package list
// (GUID 982ECA04-0492-4AF0-9C6E-354A3BEAC9FF) with one string package per language.
//
//   PoolBuffer List;
//   if (!EFI_ERROR(BuildSequencerStringPackageList(&List)))
//     Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()),
//                              nullptr, &Handle);
//
// String IDs: 1 the language's own name, 2 the hint shown when legacy boot is off, 3 the text of
// an empty UEFI list, 4 the empty string, 5 the separator line, 6 the "(Disabled)" mark.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_hii_database.h"

inline constexpr EFI_GUID gSequencerStringPackageListGuid = {
    0x982ECA04, 0x0492, 0x4AF0, {0x9C, 0x6E, 0x35, 0x4A, 0x3B, 0xEA, 0xC9, 0xFF}};

inline constexpr EFI_STRING_ID SEQUENCER_STR_LANGUAGE_NAME = 1;
inline constexpr EFI_STRING_ID SEQUENCER_STR_LEGACY_HINT = 2;
inline constexpr EFI_STRING_ID SEQUENCER_STR_UEFI_EMPTY = 3;
inline constexpr EFI_STRING_ID SEQUENCER_STR_EMPTY = 4;
inline constexpr EFI_STRING_ID SEQUENCER_STR_SEPARATOR = 5;
inline constexpr EFI_STRING_ID SEQUENCER_STR_DISABLED = 6;
inline constexpr UINTN SEQUENCER_STRING_COUNT = 6;
inline constexpr UINTN SEQUENCER_LANGUAGE_COUNT = 15;

struct SEQUENCER_LANGUAGE_STRINGS {
  const CHAR8 *Language;                              // RFC 4646 tag as registered
  const CHAR16 *Strings[SEQUENCER_STRING_COUNT];      // IDs 1..6
};

// The 15 languages in registration order (en-US first).
extern const SEQUENCER_LANGUAGE_STRINGS gSequencerStrings[SEQUENCER_LANGUAGE_COUNT];

// Assembles the whole package list (header, 15 string packages, end package) into a new pool
// buffer. EFI_OUT_OF_RESOURCES when the pool is exhausted (nothing is kept then).
EFI_STATUS BuildSequencerStringPackageList(PoolBuffer *Out);
