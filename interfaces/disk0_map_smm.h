// The disk-0 map handler in system management mode: the message Sequencer sends it through
// EFI_SMM_COMMUNICATION_PROTOCOL, selected by gDisk0MapHandlerGuid.
//
// Communication buffer (record size n, buffer n + 64 bytes):
//   0   16  HeaderGuid = gDisk0MapHandlerGuid
//   16  8   MessageLength = 40 (always, whatever n)
//   24  4   Kind: 0 UEFI map, 1 legacy map
//   28  4   zero
//   32  8   Status, preset to EFI_ACCESS_DENIED; the handler writes its result here
//   40  8   RecordSize n (0 when there is no record)
//   48  n   the map record (UINT64 count, then the NUL-terminated UCS-2 path texts)
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gDisk0MapHandlerGuid = {
    0xCA9F989D, 0xEF13, 0x41D6, {0xA5, 0xC4, 0x0F, 0x38, 0x0C, 0x35, 0xDA, 0xE0}};

inline constexpr UINT32 DISK0_MAP_KIND_UEFI = 0;
inline constexpr UINT32 DISK0_MAP_KIND_LEGACY = 1;

inline constexpr UINT64 DISK0_MAP_MESSAGE_LENGTH = 40;
// Bytes of a communication buffer beyond the record.
inline constexpr UINTN DISK0_MAP_BUFFER_OVERHEAD = 64;

#pragma pack(push, 1)
struct DISK0_MAP_MESSAGE {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  UINT32 Kind;
  UINT32 Reserved;
  UINT64 Status;      // EFI_ACCESS_DENIED until the handler answers
  UINT64 RecordSize;  // bytes of the record at offset 48
  // UINT8 Record[RecordSize];
};
#pragma pack(pop)
static_assert(sizeof(DISK0_MAP_MESSAGE) == 48);
static_assert(offsetof(DISK0_MAP_MESSAGE, HeaderGuid) == 0);
static_assert(offsetof(DISK0_MAP_MESSAGE, MessageLength) == 16);
static_assert(offsetof(DISK0_MAP_MESSAGE, Kind) == 24);
static_assert(offsetof(DISK0_MAP_MESSAGE, Reserved) == 28);
static_assert(offsetof(DISK0_MAP_MESSAGE, Status) == 32);
static_assert(offsetof(DISK0_MAP_MESSAGE, RecordSize) == 40);
