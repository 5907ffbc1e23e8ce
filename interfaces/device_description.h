// DEVICE_DESCRIPTION_PROTOCOL: a platform component places it on a device handle to name the
// device for boot options. The interface pointer is itself the description, a NUL-terminated
// UCS-2 string that lives for the rest of the boot.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gDeviceDescriptionProtocolGuid = {0xD5937F45, 0x40A6, 0x4A0E, {0x88, 0xE3, 0xF6, 0xF2, 0x43, 0x22, 0x83, 0xE6}};

// Characters of the description read at most (the rest is cut off).
inline constexpr UINTN DEVICE_DESCRIPTION_MAX_CHARS = 256;
