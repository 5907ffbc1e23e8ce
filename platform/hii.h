// Reading strings of registered HII package lists through EFI_HII_STRING_PROTOCOL.
//
//   CHAR16 *Name = HiiGetStringInPlatformLanguage(Device->HiiHandle, Device->NameId);
//   if (Name != nullptr) { ... ; FreePool(Name); }
//
// Every string handed back is a new pool copy that ends with its NUL whatever the protocol wrote;
// a string that is absent, empty or larger than HII_STRING_MAX_BYTES counts as "nothing".
#pragma once

#include "platform/uefi_hii.h"

// Largest string the reader accepts (bytes, NUL included).
inline constexpr UINTN HII_STRING_MAX_BYTES = 0x4000;
// Largest PlatformLang value accepted (bytes, NUL included); language tags are short.
inline constexpr UINTN PLATFORM_LANGUAGE_MAX_BYTES = 64;
inline constexpr CHAR8 HII_FALLBACK_LANGUAGE[] = "en-US";
inline constexpr CHAR16 PLATFORM_LANG_VARIABLE_NAME[] = u"PlatformLang";

// Largest language list of a package list accepted from GetLanguages (bytes, NUL included).
inline constexpr UINTN HII_LANGUAGES_MAX_BYTES = 1024;

// String Id of the package list in Language: in the package's language that Language selects
// (HiiMatchLanguage, platform/hii_language.h), so that a platform language "en" reads the "en-US" strings; a string
// protocol matches only exact tags. Null when the protocol is missing, no language of the package
// matches, the string is absent or empty, or an argument is null.
CHAR16 *HiiGetString(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const CHAR8 *Language);
// The PlatformLang variable as a new NUL-terminated ASCII string; null when it is absent, empty or
// longer than PLATFORM_LANGUAGE_MAX_BYTES.
CHAR8 *GetPlatformLanguage();
// The string in the current PlatformLang, and in "en-US" when that yields nothing.
CHAR16 *HiiGetStringInPlatformLanguage(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id);
