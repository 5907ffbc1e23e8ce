// PLATFORM_QUERY_PROTOCOL: a platform component that answers yes/no questions by selector. What a
// selector means belongs to the platform; Sequencer asks selector 2 before it publishes the list of
// its boot-order variables.
//
// The interface is a table of eight-byte slots counted from 0:
//   slot 0  PlatformQuery (Selector, Argument1, Argument2) -> BOOLEAN
// The call carries no interface pointer. Sequencer passes null for both arguments.
//
//   PLATFORM_QUERY_PROTOCOL *Query = LocateProtocolInterface<PLATFORM_QUERY_PROTOCOL>(gPlatformQueryProtocolGuid);
//   if (Query != nullptr && Query->PlatformQuery(PLATFORM_QUERY_PUBLISH_ORDER_VARIABLES, nullptr, nullptr)) ...
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPlatformQueryProtocolGuid = {
    0x2303A642, 0x7CCC, 0x4AC4, {0xBA, 0x62, 0x85, 0x5F, 0xD4, 0x42, 0xFD, 0x39}};

// Selector asked before ORDER_VARIABLE_LIST_PROTOCOL is installed.
inline constexpr UINT32 PLATFORM_QUERY_PUBLISH_ORDER_VARIABLES = 2;

typedef BOOLEAN(EFIAPI *PLATFORM_QUERY)(UINT32 Selector, VOID *Argument1, VOID *Argument2);

struct PLATFORM_QUERY_PROTOCOL {
  PLATFORM_QUERY PlatformQuery;  // slot 0
};
static_assert(sizeof(PLATFORM_QUERY_PROTOCOL) == 8);
static_assert(offsetof(PLATFORM_QUERY_PROTOCOL, PlatformQuery) == 0);
