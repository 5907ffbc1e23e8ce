// ORDER_VARIABLE_LIST_PROTOCOL: installed by Sequencer to tell the platform which variables hold
// its boot-order lists. The interface is data only: a count and a pointer to that many entries,
// each naming one variable by vendor GUID and UCS-2 name. Every part is pool memory owned by the
// protocol and lives for the rest of the boot.
//
//   ORDER_VARIABLE_LIST_PROTOCOL *List = LocateProtocolInterface<ORDER_VARIABLE_LIST_PROTOCOL>(
//       gOrderVariableListProtocolGuid);
//   for (UINT64 i = 0; i < List->Count; ++i) ... List->Entries[i].VendorGuid, List->Entries[i].VariableName ...
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gOrderVariableListProtocolGuid = {
    0x686AC17A, 0x0D8E, 0x41B1, {0x81, 0x39, 0x66, 0xBF, 0xE7, 0x8A, 0x80, 0x32}};

// Sequencer publishes ZQ_UefiBootOrder and ZQ_LegacyBootOrder.
inline constexpr UINT64 ORDER_VARIABLE_LIST_COUNT = 2;

struct ORDER_VARIABLE_ENTRY {
  EFI_GUID *VendorGuid;
  CHAR16 *VariableName;
};
static_assert(sizeof(ORDER_VARIABLE_ENTRY) == 16);
static_assert(offsetof(ORDER_VARIABLE_ENTRY, VendorGuid) == 0);
static_assert(offsetof(ORDER_VARIABLE_ENTRY, VariableName) == 8);

struct ORDER_VARIABLE_LIST_PROTOCOL {
  UINT64 Count;
  ORDER_VARIABLE_ENTRY *Entries;
};
static_assert(sizeof(ORDER_VARIABLE_LIST_PROTOCOL) == 16);
static_assert(offsetof(ORDER_VARIABLE_LIST_PROTOCOL, Count) == 0);
static_assert(offsetof(ORDER_VARIABLE_LIST_PROTOCOL, Entries) == 8);
