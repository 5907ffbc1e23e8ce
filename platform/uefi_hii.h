// HII string protocol (EFI_HII_STRING_PROTOCOL), written from the UEFI specification: the table of
// five services by which a driver reads and writes the strings of a registered package list.
//
// GetString follows the two-call size protocol: called with *StringSize smaller than the string
// (for example 0 and a null buffer) it answers EFI_BUFFER_TOO_SMALL and the size in bytes the
// string needs, NUL included; called again with that much room it copies the string.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;
typedef UINT32 EFI_HII_FONT_STYLE;

inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

// Font of a string; FontName runs on past the record (NUL-terminated).
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
};
static_assert(offsetof(EFI_FONT_INFO, FontStyle) == 0);
static_assert(offsetof(EFI_FONT_INFO, FontSize) == 4);
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6);

struct EFI_HII_STRING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                EFI_STRING_ID *StringId, const CHAR8 *Language,
                                                const CHAR16 *LanguageName, const EFI_STRING String,
                                                const EFI_FONT_INFO *StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                                EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                EFI_STRING String, UINTN *StringSize,
                                                EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                EFI_STRING_ID StringId, const CHAR8 *Language,
                                                const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                   CHAR8 *Languages, UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                       EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                                       CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, NewString) == 0);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages) == 32);
