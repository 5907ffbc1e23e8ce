// The two system-management requests Configurator sends through its SMM communication buffer
// (request GUID, UINTN payload length, payload): the platform state and the factory data.
//
// PLATFORM_STATE_SMM_REQUEST payload (2 bytes): {UINT8 Selector, UINT8 Answer}; selector 0 answers
// the platform state byte (PlatformSupport byte 27), selector 1 whether the clear-password jumper
// is removed (non-zero: removed).
//
// FACTORY_DATA_SMM_REQUEST payload (24 bytes): Function in an 8-byte slot (0 check a feature byte,
// 1 store the feature byte, 2 store the build ID), the address of the UCS-2 text (copied by the
// sender into a second buffer of the communication region, NUL included), and a status the sender
// sets to EFI_INVALID_PARAMETER and the handler overwrites with its result.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPlatformStateSmmRequestGuid = {
    0xFEFB7305, 0x20A7, 0x4780, {0x88, 0x48, 0xF8, 0xAC, 0xFE, 0xAE, 0xB7, 0x2E}};
inline constexpr EFI_GUID gFactoryDataSmmRequestGuid = {
    0x3B46CDA7, 0x0BD6, 0x4323, {0xA0, 0x3B, 0xBD, 0xF9, 0x4A, 0x02, 0x3F, 0x0A}};

inline constexpr UINT8 PLATFORM_STATE_SELECT_STATE = 0;
inline constexpr UINT8 PLATFORM_STATE_SELECT_JUMPER = 1;

#pragma pack(push, 1)
struct PLATFORM_STATE_REQUEST {
  UINT8 Selector;
  UINT8 Answer;
};
static_assert(sizeof(PLATFORM_STATE_REQUEST) == 2);

struct FACTORY_DATA_REQUEST {
  UINT64 Function;      // low byte used; the slot is 8 bytes
  UINT64 Text;          // address of the UCS-2 text in the communication region
  UINT64 Status;        // EFI_INVALID_PARAMETER before the call, the handler's result after it
};
#pragma pack(pop)
static_assert(sizeof(FACTORY_DATA_REQUEST) == 24);
static_assert(offsetof(FACTORY_DATA_REQUEST, Text) == 8);
static_assert(offsetof(FACTORY_DATA_REQUEST, Status) == 16);

inline constexpr UINT8 FACTORY_DATA_CHECK_FEATURE_BYTE = 0;
inline constexpr UINT8 FACTORY_DATA_STORE_FEATURE_BYTE = 1;
inline constexpr UINT8 FACTORY_DATA_STORE_BUILD_ID = 2;
