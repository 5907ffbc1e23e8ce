// The fast-boot question that Sequencer, QuickStart and Rescuer must answer alike.
#pragma once

#include "platform/uefi_base.h"

// FAST_BOOT_POLICY_PROTOCOL (outside): mode 1 allows fast boot.
struct FAST_BOOT_POLICY_PROTOCOL {
  EFI_STATUS(EFIAPI *GetFastBootPolicy)(UINT32 *Mode);
};
inline constexpr UINT32 FAST_BOOT_POLICY_ALLOW = 1;

// Installs FULL_BOOT_MARKER_PROTOCOL (no interface, new handle): this boot must be a full boot.
EFI_STATUS InstallFullBootMarker();

// FALSE when the full-boot marker is installed or CMOS 0xEB bit 0 is clear; otherwise what the
// platform's fast-boot policy says (TRUE without a policy or when it fails). Evaluated anew on
// every call.
BOOLEAN IsFastBootActive();
