/*
 * Keeps the full-boot veto in the handle database, where one installed marker outranks both the
 * CMOS flag and the policy.
 */
#include "bootmanager/fast_boot_state.h"

#include "bootmanager/cmos.h"
#include "platform/guids.h"
#include "platform/services.h"

EFI_STATUS InstallFullBootMarker() {
  EFI_HANDLE Handle = nullptr;
  return InstallProtocolOnHandle(&Handle, gFullBootMarkerProtocolGuid, nullptr);
}

BOOLEAN IsFastBootActive() {
  if (IsProtocolInstalled(gFullBootMarkerProtocolGuid)) return FALSE;
  if ((ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS) & CMOS_FAST_BOOT_ARMED) == 0) return FALSE;
  FAST_BOOT_POLICY_PROTOCOL *Policy = LocateProtocolInterface<FAST_BOOT_POLICY_PROTOCOL>(gFastBootPolicyProtocolGuid);
  if (Policy == nullptr) return TRUE;
  // 5 differs from FAST_BOOT_POLICY_ALLOW, so a call that succeeds without writing Mode gives
  // FALSE.
  UINT32 Mode = 5;
  if (EFI_ERROR(Policy->GetFastBootPolicy(&Mode))) return TRUE;
  return Mode == FAST_BOOT_POLICY_ALLOW ? TRUE : FALSE;
}
