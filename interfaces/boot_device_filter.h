// BOOT_DEVICE_FILTER_PROTOCOL: an optional platform component that may keep devices out of the UEFI
// boot-option enumeration. Sequencer asks it once per enumerated device handle.
//
// Contract: the caller presets *Include to TRUE and passes the device path of the handle. The device
// is left out only when the call returns a success status and has set *Include to FALSE; a failing
// call, or no filter installed at all, keeps the device. The filter does not keep the path.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gBootDeviceFilterProtocolGuid = {
    0xD37AA5CA, 0x8040, 0x46CC, {0x83, 0xAD, 0x57, 0x98, 0x89, 0x59, 0xCA, 0x6E}};

struct BOOT_DEVICE_FILTER_PROTOCOL {
  // Slot 0.
  EFI_STATUS(EFIAPI *FilterBootDevice)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include);
};
static_assert(sizeof(BOOT_DEVICE_FILTER_PROTOCOL) == 8);
static_assert(offsetof(BOOT_DEVICE_FILTER_PROTOCOL, FilterBootDevice) == 0);
