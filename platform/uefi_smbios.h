// EFI_SMBIOS_PROTOCOL (PI specification): the SMBIOS records of the platform. Only GetNext is used
// by this system; the other members are declared for the layout.
#pragma once

#include <stddef.h>

#include "platform/uefi_hii_database.h"  // gEfiSmbiosProtocolGuid

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

// GetNext starts the search at this handle.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // formatted area, header included; the strings follow it
  EFI_SMBIOS_HANDLE Handle;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

// Type 1 (System Information): Wake-up Type byte and the value that means a LAN wake.
inline constexpr UINTN SMBIOS_TYPE1_WAKE_UP_TYPE_OFFSET = 0x18;
inline constexpr UINT8 SMBIOS_WAKE_UP_LAN_REMOTE = 5;

struct EFI_SMBIOS_PROTOCOL;
struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE *SmbiosHandle,
                          EFI_SMBIOS_TABLE_HEADER *Record);
  EFI_STATUS(EFIAPI *UpdateString)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, UINTN *StringNumber,
                                   CHAR8 *String);
  EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
  // The next record after *SmbiosHandle (of *Type when Type is not null); EFI_NOT_FOUND at the end.
  EFI_STATUS(EFIAPI *GetNext)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type,
                              EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
