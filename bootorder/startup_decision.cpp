#include "bootorder/startup_decision.h"

#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "bootmanager/unfinished_pass.h"
#include "bootorder/boot_order_list.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/trace.h"

namespace {

// Reports why the boot must be a full one, for the `return` of the test that decided it.
bool FullBootBecause(const CHAR8 *Reason) {
  TraceInfo("start-up: full boot: %a", Reason);
  return true;
}

// The tests in the order they are taken; the first hit decides.
bool ListsAreUnusable() {
  BOOT_ORDER_LIST Legacy, Uefi;
  const bool HaveLegacy = !EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy));
  const bool HaveUefi = !EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi));
  UINTN BootOrderSize = 0;
  PoolPtr<UINT8> BootOrder(
      static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &BootOrderSize)));

  if (!HaveLegacy) return FullBootBecause("ZQ_LegacyBootOrder missing or unreadable");
  if (!HaveUefi) return FullBootBecause("ZQ_UefiBootOrder missing or unreadable");
  if (!BootOrder) return FullBootBecause("BootOrder missing");
  // A pass that lost power or work before it finished: its lists are not to be trusted.
  if (UnfinishedPassMarked()) return FullBootBecause("the last boot-order pass did not finish");

  if (Legacy.ModeEnabled != 0 && Legacy.Count == 0) {
    ZQ_SECURITY_OPTIONS Security;
    if (EFI_ERROR(ReadSecurityOptions(&Security)) || Security.IsLegacyEmptyListFullBoot())
      return FullBootBecause("legacy mode on with an empty legacy list");
  }
  if (Uefi.ModeEnabled != 0 && Uefi.Count == 0) return FullBootBecause("UEFI mode on with an empty UEFI list");
  // A pending user reordering: applied only in a full boot.
  if (NormaliseList(&Uefi)) return FullBootBecause("a reordering of the UEFI list is pending");
  if (NormaliseList(&Legacy)) return FullBootBecause("a reordering of the legacy list is pending");
  TraceInfo("start-up: both lists usable, no full boot demanded");
  return false;
}

}  // namespace

VOID DemandFullBootIfListsUnusable() {
  if (ListsAreUnusable()) InstallFullBootMarker();
}
