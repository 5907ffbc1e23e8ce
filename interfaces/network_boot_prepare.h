// NETWORK_BOOT_PREPARE_PROTOCOL: a platform component that readies the platform for a network
// boot (what it prepares is its own business). The boot manager library calls its single operation
// before it boots an option whose path ends with an IPv4 or IPv6 node.
//
//   NETWORK_BOOT_PREPARE_PROTOCOL *Prepare =
//       LocateProtocolInterface<NETWORK_BOOT_PREPARE_PROTOCOL>(gNetworkBootPrepareProtocolGuid);
//   if (Prepare != nullptr) Prepare->PrepareNetworkBoot();
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gNetworkBootPrepareProtocolGuid = {
    0xD712FB9D, 0x82CC, 0x446A, {0x82, 0xA7, 0x0D, 0x88, 0x78, 0x4F, 0x5D, 0x42}};

struct NETWORK_BOOT_PREPARE_PROTOCOL {
  EFI_STATUS(EFIAPI *PrepareNetworkBoot)();  // slot 0, no arguments
};
static_assert(sizeof(NETWORK_BOOT_PREPARE_PROTOCOL) == 8);
