// QuickStart's fast-boot attempt (slot 0 of FAST_BOOT_SERVICE_PROTOCOL): boots the first fixed
// disk of the vendor lists directly, without enumerating devices.
//   1. CMOS 0xEB bit 0 is set (an attempt is running) and the vendor lists are read anew;
//   2. ZQ_UefiBootOrder (when its mode is on), in order: every option that loads, is not USB, is
//      permitted by the boot policy, is not a BBS path and lies on a fixed (not removable) block
//      device is booted; a failed boot goes on with the next entry;
//   3. ZQ_LegacyBootOrder (when its mode is on), in order: hard-disk entries (BBS index 1-8,
//      device type 2) and add-in entries (index 21-28, not an embedded network device);
//   4. CMOS 0xEB bit 0 is cleared: the next boot is a full boot.
// Returns only when no boot happened (or a booted image returned).
#pragma once

#include "platform/uefi_base.h"

VOID EFIAPI TryFastBoot();
// Slot 1 of the service: the library's IsFastBootActive.
BOOLEAN EFIAPI FastBootServiceIsActive();
