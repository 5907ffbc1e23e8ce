// The PI definitions for talking to system management mode from DXE: the SMM communication
// protocol with its message header, and the configuration table that lists the memory regions a
// communication buffer may be placed in.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

// ---- EFI_SMM_COMMUNICATION_PROTOCOL --------------------------------------------------------
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// The header every communication buffer starts with. MessageLength counts the bytes of Data.
#pragma pack(push, 1)
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;  // selects the SMM handler
  UINTN MessageLength;
  UINT8 Data[1];
};
#pragma pack(pop)
inline constexpr UINTN SMM_COMMUNICATE_HEADER_SIZE = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);
static_assert(SMM_COMMUNICATE_HEADER_SIZE == 24);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, HeaderGuid) == 0);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// CommBuffer is the physical address of the buffer; CommSize (optional) its size in bytes, updated
// by the handler to the size of its answer.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                  UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

// ---- SMM communication region table (configuration table) -----------------------------------
// The memory regions set aside for communication buffers: a header, then NumberOfEntries memory
// descriptors of DescriptorSize bytes each (at least sizeof(EFI_MEMORY_DESCRIPTOR)).
inline constexpr EFI_GUID gSmmCommunicationRegionTableGuid = {
    0x4E28CA50, 0xD582, 0x44AC, {0xA1, 0x1F, 0xE3, 0xD5, 0x65, 0x26, 0xDB, 0x34}};

struct SMM_COMMUNICATION_REGION_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
  // EFI_MEMORY_DESCRIPTOR Entry[NumberOfEntries], DescriptorSize bytes apart.
};
static_assert(sizeof(SMM_COMMUNICATION_REGION_TABLE) == 16);
static_assert(offsetof(SMM_COMMUNICATION_REGION_TABLE, NumberOfEntries) == 4);
static_assert(offsetof(SMM_COMMUNICATION_REGION_TABLE, DescriptorSize) == 8);

static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// Region descriptors count their size in UEFI pages.
inline constexpr UINT64 SMM_REGION_PAGE_SIZE = 4096;

// ---- EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL ------------------------------------------------------
// Installed by the platform when SMM is about to be locked; from then on DXE code hands SMM no new
// data. No interface.
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
