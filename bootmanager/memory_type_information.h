// Memory-type information: before a boot option starts, the pages of each memory type that this
// boot really used are compared with the amounts reserved for it, and adjusted amounts are stored
// in MemoryTypeInformation so that the next boot reserves enough.
//
// Inputs (all untrusted, all bounded):
//   - reserved amounts: the GUID extension HOB gEfiMemoryTypeInformationGuid (entries until type 15);
//   - used amounts: the configuration table gEfiMemoryTypeInformationGuid (entries until type 15, at
//     most MEMORY_TYPE_INFORMATION_MAX_ENTRIES looked at);
//   - boot mode: the hand-off table of the HOB list (0x20 recovery, 4 default settings);
//   - reset policy: token 2 of gMemoryTypeResetPolicyTokenSpaceGuid through EFI_PCD_PROTOCOL.
// Output: the variable MemoryTypeInformation (gEfiMemoryTypeInformationGuid, attributes 3), and a
// cold reset when an existing variable changed and the policy asks for it.
#pragma once

#include "platform/uefi_hob.h"

inline constexpr EFI_GUID gMemoryTypeResetPolicyTokenSpaceGuid = {0x63826333, 0xE603, 0x4B1C, {0x9E, 0xFA, 0x08, 0x18, 0x67, 0xC7, 0xE0, 0x17}};
inline constexpr UINTN MEMORY_TYPE_RESET_POLICY_TOKEN = 2;

inline constexpr const CHAR16 *MEMORY_TYPE_INFORMATION_VARIABLE_NAME = u"MemoryTypeInformation";
inline constexpr UINT32 MEMORY_TYPE_INFORMATION_ATTRIBUTES = 0x3;  // non-volatile, boot-service access
inline constexpr UINT32 MEMORY_TYPE_INFORMATION_END = 15;         // type of the end-marker entry
// Entries of the used-amounts table looked at while searching for its end marker.
inline constexpr UINTN MEMORY_TYPE_INFORMATION_MAX_ENTRIES = 32;

// The new reservation for one memory type from the pages used (U) and reserved (R) in this boot.
UINT32 AdjustedPageCount(UINT32 Used, UINT32 Reserved, EFI_BOOT_MODE BootMode);

// Compares, stores and (by policy) resets. Returns without a change when the HOB list, the
// reserved-amounts HOB or the used-amounts table is missing or malformed, and in recovery mode.
VOID UpdateMemoryTypeInformation();
