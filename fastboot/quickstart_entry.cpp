// QuickStart driver entry: the library start-up (the legacy boot entry), then the fast-boot
// decision for the moment variable services are ready. The entry always succeeds.
#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "fastboot/fast_boot_decision.h"
#include "fastboot/quickstart_state.h"
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gQuickStartCallerId;

QUICKSTART_STATE gQuickStart;

VOID ResetQuickStartState() { ZeroMem(&gQuickStart, sizeof(gQuickStart)); }

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI QuickStartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  ResetQuickStartState();
  ResetBootModuleState();
  ResetLegacyModuleState();
  SetLegacyBootEntry(LegacyBootOption);
  ScheduleFastBootDecision();
  return EFI_SUCCESS;
}
