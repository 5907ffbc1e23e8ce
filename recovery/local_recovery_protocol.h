// LOCAL_RECOVERY_PROTOCOL: the service Rescuer offers the platform (installed on Rescuer's image
// handle). The platform calls it when the user asks for recovery at POST.
//
//   LOCAL_RECOVERY_PROTOCOL *R = LocateProtocolInterface<LOCAL_RECOVERY_PROTOCOL>(gLocalRecoveryProtocolGuid);
//   EFI_STATUS S = R->LaunchLocalRecovery();   // returns only when nothing started
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gLocalRecoveryProtocolGuid = {
    0x1C415059, 0xB666, 0x4A24, {0xA3, 0xB2, 0xA9, 0x0E, 0x09, 0xEA, 0x3A, 0x66}};

struct LOCAL_RECOVERY_PROTOCOL {
  // Finds the recovery target and boots it. EFI_SUCCESS with nothing done when there is none;
  // otherwise the status of the last attempt (EFI_LOAD_ERROR: both GPT boot managers came back,
  // EFI_DEVICE_ERROR: the legacy options came back, EFI_NOT_STARTED: no target handle stored).
  EFI_STATUS(EFIAPI *LaunchLocalRecovery)();
};
static_assert(sizeof(LOCAL_RECOVERY_PROTOCOL) == 8, "one function pointer");
