// Sequencer driver entry: library start-up, the setup question callbacks, the start-up decision on
// the stored boot-order lists, the scheduling of the boot-order pass and the order-variable list.
// Each step's failure is swallowed: the entry always succeeds.
#include "bootorder/boot_order_pass.h"
#include "bootorder/startup_decision.h"
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI SequencerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  StartSequencerLibrary(ImageHandle, SystemTable);
  RegisterBootOrderQuestions();
  DemandFullBootIfListsUnusable();
  ScheduleBootOrderPass();
  PublishOrderVariableList();
  return EFI_SUCCESS;
}
