#include "bootorder/startup_decision.h"

#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "bootmanager/unfinished_pass.h"
#include "bootorder/boot_order_list.h"
#include "platform/guids.h"
#include "platform/memory.h"

namespace {

// The tests in the order they are taken; the first hit decides.
bool ListsAreUnusable() {
  BOOT_ORDER_LIST Legacy, Uefi;
  const bool HaveLegacy = !EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy));
  const bool HaveUefi = !EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi));
  UINTN BootOrderSize = 0;
  PoolPtr<UINT8> BootOrder(
      static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &BootOrderSize)));

  if (!HaveLegacy || !HaveUefi || !BootOrder) return true;
  // A pass that lost power or work before it finished: its lists are not to be trusted.
  if (UnfinishedPassMarked()) return true;

  if (Legacy.ModeEnabled != 0 && Legacy.Count == 0) {
    ZQ_SECURITY_OPTIONS Security;
    if (EFI_ERROR(ReadSecurityOptions(&Security)) || Security.IsLegacyEmptyListFullBoot()) return true;
  }
  if (Uefi.ModeEnabled != 0 && Uefi.Count == 0) return true;
  // A pending user reordering: applied only in a full boot.
  if (NormaliseList(&Uefi)) return true;
  if (NormaliseList(&Legacy)) return true;
  return false;
}

}  // namespace

VOID DemandFullBootIfListsUnusable() {
  if (ListsAreUnusable()) InstallFullBootMarker();
}
