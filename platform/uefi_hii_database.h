// HII package lists and the HII database protocol, written from the UEFI specification: the
// package-list and package headers, the string package with its string blocks, and the table of
// EFI_HII_DATABASE_PROTOCOL (the package-list services are typed; the notify and keyboard slots are
// kept as opaque pointers so that the table has its real layout). Also the GUIDs of the other HII
// protocols a driver locates at start-up (configuration routing, font, image) and of the SMBIOS
// protocol; their interfaces are not used here and stay opaque.
//
// Package-list layout:
//   EFI_HII_PACKAGE_LIST_HEADER (GUID, 32-bit PackageLength covering everything)
//   packages, each starting with EFI_HII_PACKAGE_HEADER (24-bit Length incl. header, 8-bit Type)
//   the end package (Length 4, Type EFI_HII_PACKAGE_END)
// String package: EFI_HII_STRING_PACKAGE_HDR (fixed 46 bytes, then the ASCII language tag with its
// NUL; HdrSize covers both), then string blocks from StringInfoOffset: one byte block type, then
// its data (unaligned). EFI_HII_SIBT_STRING_UCS2 carries one NUL-terminated UCS-2 string and
// defines the next string ID (IDs start at 1); EFI_HII_SIBT_END ends the blocks.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_hii.h"

inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};
inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = {
    0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

#pragma pack(push, 1)
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid) == 0);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);

// Length (bits 0-23) and Type (bits 24-31) in one little-endian word.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 LengthAndType;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // NUL-terminated ASCII tag, runs on past the fixed part
};
#pragma pack(pop)
inline constexpr UINTN HII_STRING_PACKAGE_FIXED_SIZE = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
static_assert(HII_STRING_PACKAGE_FIXED_SIZE == 46);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);

inline constexpr UINT32 HII_PACKAGE_LENGTH_MASK = 0x00FFFFFF;
inline constexpr UINTN HII_PACKAGE_LENGTH_MAX = HII_PACKAGE_LENGTH_MASK;
inline constexpr UINT32 HiiPackageLength(UINT32 LengthAndType) { return LengthAndType & HII_PACKAGE_LENGTH_MASK; }
inline constexpr UINT8 HiiPackageType(UINT32 LengthAndType) { return static_cast<UINT8>(LengthAndType >> 24); }
inline constexpr UINT32 HiiPackageWord(UINT32 Length, UINT8 Type) {
  return (Length & HII_PACKAGE_LENGTH_MASK) | (static_cast<UINT32>(Type) << 24);
}

// Package types.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;

// String block types.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;

// ---- EFI_HII_DATABASE_PROTOCOL ---------------------------------------------------------------
struct EFI_HII_DATABASE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                       const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                       EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          EFI_HII_HANDLE Handle);

// Replaces, for each package type present in PackageList, the packages of that type in the
// registered list by the given ones (a form package update replaces the list's form packages).
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          EFI_HII_HANDLE Handle,
                                                          const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// Handles of the lists holding packages of PackageType (EFI_HII_PACKAGE_TYPE_ALL: every list);
// two-call size protocol on *HandleBufferLength (bytes).
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                         const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                         EFI_HII_HANDLE *Handle);
// The registered list as one package list (header, packages, end package); two-call size protocol.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                           EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                                           EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                              EFI_HII_HANDLE PackageListHandle,
                                                              EFI_HANDLE *DriverHandle);

inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;

struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;        // slot 0
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;  // slot 1
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;  // slot 2
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;    // slot 3
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;  // slot 4
  VOID *RegisterPackageNotify;                     // slots 5-9: not called by this system
  VOID *UnregisterPackageNotify;
  VOID *FindKeyboardLayouts;
  VOID *GetKeyboardLayout;
  VOID *SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;  // slot 10
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, NewPackageList) == 0);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, RemovePackageList) == 8);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);
