// Sequencer driver entry: library start-up, then the start-up decision on the stored boot-order
// lists. The boot-order pass that the entry schedules comes with the reconciliation.
#include "bootorder/startup_decision.h"
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI SequencerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  DemandFullBootIfListsUnusable();
  return EFI_SUCCESS;
}
