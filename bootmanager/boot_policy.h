// The vendor boot policy: may this load option be booted at all?
//
//   if (!IsBootPermitted(&Option)) { Option.Status = EFI_UNSUPPORTED; return; }
//
// The policy reads the two vendor boot-order lists and ZQ_BootOptions through the cache of
// LoadVendorLists (bootmanager/legacy_options.h); "the lists" below are present only when all
// three variables were read.
//   1. gate: an application option (category 0x100) passes; a UEFI option needs the lists and
//      ModeEnabled of ZQ_UefiBootOrder, a BBS option the lists and ModeEnabled of
//      ZQ_LegacyBootOrder;
//   2. an option whose number is listed (in its own list) with Enabled 0 is refused;
//   3. the device-class rules (IsPermittedByDeviceRules) must pass;
//   4. an option with the trailer signature and TAG_BOOT_BLOCKED set is refused.
#pragma once

#include "bootmanager/load_options.h"

BOOLEAN IsBootPermitted(const BOOT_LOAD_OPTION *Option);

// USB options pass when USB boot is enabled (the lists and ZQ_BootOptions byte 5), or when they
// are network options (a path ending with IPv4/IPv6, or a BBS path of device type 6). Other
// options pass unless their DeviceClass is 1 (removable block device); a removable one passes as a
// network option or when removable-media boot is enabled (the lists and ZQ_BootOptions byte 4).
BOOLEAN IsPermittedByDeviceRules(const BOOT_LOAD_OPTION *Option);
