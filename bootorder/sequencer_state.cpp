// Sequencer's module state record, its pass context and the one reset.
#include "bootorder/sequencer_state.h"

#include "bootmanager/legacy_options.h"
#include "bootmanager/variable_snapshot.h"
#include "bootorder/boot_order_pass.h"
#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_options.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/setup_marshal.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace {
// Plain data, zero with the image.
SEQUENCER_STATE gSequencer;
}  // namespace

SEQUENCER_STATE &SequencerState() { return gSequencer; }

VOID BeginSequencerPass() {
  // Drops the lookup result of an earlier pass, so the first PassPlatformServices call of this one
  // searches again.
  ZeroMem(&gSequencer.Pass, sizeof(gSequencer.Pass));
  gSequencer.Pass.Active = TRUE;
}

VOID EndSequencerPass() { ZeroMem(&gSequencer.Pass, sizeof(gSequencer.Pass)); }

PLATFORM_SERVICES_PROTOCOL *PassPlatformServices() {
  SEQUENCER_PASS_CONTEXT &Pass = gSequencer.Pass;
  // The flag, not the pointer, tells whether the search was made: a null answer is kept too, and
  // the protocol is not looked for again in the same pass.
  if (Pass.Active && Pass.PlatformServicesLocated) return Pass.PlatformServices;
  PLATFORM_SERVICES_PROTOCOL *Services =
      LocateProtocolInterface<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
  // Outside a pass nothing is stored, so a protocol installed later is found by the next call.
  if (Pass.Active) {
    Pass.PlatformServices = Services;
    Pass.PlatformServicesLocated = TRUE;
  }
  return Services;
}

VOID ResetSequencerState() {
  // This clears Pass.Active as well, so a reset during an open pass also closes it.
  ZeroMem(&gSequencer, sizeof(gSequencer));
  ResetBootOrderPassState();  // with the setup pages and the variable snapshot
  AbandonDeviceRun();
  ResetDeviceCategoryState();
  ResetLabelCounters();
  ResetDisk0MapState();
  ResetSetupMarshalState();
  ResetLegacyModuleState();
  ResetVariableSnapshot();
}
