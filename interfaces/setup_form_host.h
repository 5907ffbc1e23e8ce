// SETUP_FORM_HOST_PROTOCOL: installed by Configurator, a constant interface through which another
// driver (Sequencer) finds the form set that holds the "Boot Options" form, the form itself and
// the labels and varstores of the two blocks it inserts there (legacy list, UEFI list). Each block
// starts at its own label and ends at the shared end label.
//
//   SETUP_FORM_HOST_PROTOCOL *Host = ...;
//   EFI_HII_HANDLE Advanced = Host->GetFormSetHiiHandle(&gSetupAdvancedFormSetGuid);
//   ... update form Host->BootOrderFormId of Advanced between Host->UefiStartLabel and Host->EndLabel
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_hii.h"

inline constexpr EFI_GUID gSetupFormHostProtocolGuid = {
    0x456D3AC5, 0xCAF0, 0x4E4A, {0xA0, 0x6C, 0x9E, 0xBE, 0x60, 0xD3, 0xC5, 0xF1}};

// The "Advanced" form set, which holds the "Boot Options" form.
inline constexpr EFI_GUID gSetupAdvancedFormSetGuid = {
    0x61F90F18, 0x922D, 0x4F5A, {0xBA, 0x21, 0x5D, 0x11, 0xED, 0x8D, 0xD1, 0xD5}};

// The HII handle of the form set with this GUID; null when the host has none.
typedef EFI_HII_HANDLE(EFIAPI *SETUP_FORM_GET_FORM_SET_HII_HANDLE)(const EFI_GUID *FormSetGuid);

struct SETUP_FORM_HOST_PROTOCOL {
  SETUP_FORM_GET_FORM_SET_HII_HANDLE GetFormSetHiiHandle;  // 0
  UINT16 EndLabel;                                         // 8: 0xFFFF, ends both blocks
  UINT16 BootOrderFormId;                                  // 10: 2
  UINT16 LegacyStartLabel;                                 // 12: 3
  UINT16 LegacyVarStoreId;                                 // 14: 8 (ZQ_LegacyBootOrder)
  UINT16 UefiStartLabel;                                   // 16: 4
  UINT16 UefiVarStoreId;                                   // 18: 9 (ZQ_UefiBootOrder)
};
static_assert(sizeof(SETUP_FORM_HOST_PROTOCOL) == 24);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, EndLabel) == 8);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, BootOrderFormId) == 10);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, LegacyStartLabel) == 12);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, LegacyVarStoreId) == 14);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, UefiStartLabel) == 16);
static_assert(offsetof(SETUP_FORM_HOST_PROTOCOL, UefiVarStoreId) == 18);

inline constexpr UINT16 SETUP_FORM_HOST_END_LABEL = 0xFFFF;
inline constexpr UINT16 SETUP_FORM_HOST_BOOT_ORDER_FORM_ID = 2;
inline constexpr UINT16 SETUP_FORM_HOST_LEGACY_START_LABEL = 3;
inline constexpr UINT16 SETUP_FORM_HOST_LEGACY_VARSTORE_ID = 8;
inline constexpr UINT16 SETUP_FORM_HOST_UEFI_START_LABEL = 4;
inline constexpr UINT16 SETUP_FORM_HOST_UEFI_VARSTORE_ID = 9;
