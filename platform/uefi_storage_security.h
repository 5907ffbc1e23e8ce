// The storage security command protocol (security-protocol IN/OUT commands to a drive), written
// from the UEFI specification.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEfiStorageSecurityCommandProtocolGuid = {
    0xC88B0B6D, 0x0DFC, 0x49A7, {0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78}};

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;
struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  // Timeout in units of 100 ns (0: wait indefinitely).
  EFI_STATUS(EFIAPI *ReceiveData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                  UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                                  UINTN PayloadBufferSize, VOID *PayloadBuffer, UINTN *PayloadTransferSize);
  EFI_STATUS(EFIAPI *SendData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                               UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                               UINTN PayloadBufferSize, VOID *PayloadBuffer);
};
