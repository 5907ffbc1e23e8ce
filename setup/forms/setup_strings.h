// Configurator's string package: 762 string IDs in 15 languages (en-US first), generated at build
// time from the readable sources setup/forms/strings/<tag>.txt by tools/make_setup_strings.py,
// which also writes the STR_<name> constants of setup/forms/setup_string_ids.h.
//
//   PoolBuffer Strings;                                   // the 15 string packages, back to back
//   if (!EFI_ERROR(BuildSetupStringPackages(&Strings)))
//     ... put Strings into a package list next to a form package (BuildPackageList) ...
//
// Every language's package carries every ID: a string a language does not translate carries the
// en-US text, so that a browser reading in that language never meets a missing string. String 1 is
// the language's own name. All strings are EFI_HII_SIBT_STRING_UCS2 blocks.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_hii_database.h"
#include "setup/forms/setup_string_ids.h"

struct SETUP_STRING_LANGUAGE {
  const CHAR8 *Language;          // RFC 4646 tag as registered
  const CHAR16 *const *Strings;   // [0] unused; [1..SETUP_STRING_COUNT]; null: the en-US text
};

// The 15 languages in registration order; generated.
extern const SETUP_STRING_LANGUAGE gSetupStringLanguages[SETUP_LANGUAGE_COUNT];

// The text of Id in the language at Index as the package carries it (the en-US text where the
// language has none); null for an ID outside 1..SETUP_STRING_COUNT or an index out of range.
const CHAR16 *SetupStringText(UINTN LanguageIndex, EFI_STRING_ID Id);

// The 15 string packages (each with its package header) back to back in a new pool buffer.
EFI_STATUS BuildSetupStringPackages(PoolBuffer *Out);
