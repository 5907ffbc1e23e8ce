// Sequencer's start-up decision under OVMF (two boots on one variable store).
//
// Boot 0, fresh store: no vendor lists, so Sequencer's entry installs FULL_BOOT_MARKER_PROTOCOL.
// The harness then stores healthy lists: ZQ_UefiBootOrder with BootOrder's first option (mode
// enabled, Count 1, Sequence already applied) and ZQ_LegacyBootOrder with the mode off.
// Boot 1: the marker is a protocol, so it is gone after the reset; with healthy lists and a
// BootOrder Sequencer installs none. The boot-order pass waits for a boot-status point that the
// harness never signals, so it does not run here.
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/drivers.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

VOID ReportMarker(const CHAR8 *Key) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gFullBootMarkerProtocolGuid, nullptr, &Interface);
  ReportLine("RESULT").Text(Key).Status(Status).Decimal(HasProtocolInstance(gFullBootMarkerProtocolGuid) ? 1 : 0);
}

EFI_STATUS StartSequencer() {
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  DriverRun &Sequencer = Runs[0];  // the default load order starts with Sequencer
  LoadAndStartDriver(Sequencer);
  if (EFI_ERROR(Sequencer.LoadStatus)) return Sequencer.LoadStatus;
  return Sequencer.StartStatus;
}

EFI_STATUS WriteHealthyLists() {
  UINTN Size = 0;
  PoolPtr<UINT8> Order(static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  if (!Order || Size < sizeof(UINT16)) {
    ReportLine("ERROR").Text("no-bootorder");
    return EFI_NOT_FOUND;
  }
  const UINT16 First = ReadUnaligned16(Order.Get());
  ReportLine("RESULT").Text("healthy.entry").Hex(First, 4);

  BOOT_ORDER_LIST Uefi;
  ZeroMem(&Uefi, sizeof(Uefi));
  Uefi.Count = 1;
  Uefi.Sequence[0] = 1;
  Uefi.SetEntryAt(0, First);
  Uefi.Enabled[0] = 1;
  Uefi.ModeEnabled = 1;
  EFI_STATUS Status = WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi);
  ReportLine("RESULT").Text("healthy.uefi").Status(Status);
  if (EFI_ERROR(Status)) return Status;

  BOOT_ORDER_LIST Legacy;
  ZeroMem(&Legacy, sizeof(Legacy));  // mode off, no entries
  Status = WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy);
  ReportLine("RESULT").Text("healthy.legacy").Status(Status);
  return Status;
}

}  // namespace

EFI_STATUS RunSequencerStartup(const ScenarioConfig &Config) {
  ReportMarker("marker.before");
  EFI_STATUS Status = StartSequencer();
  ReportMarker("marker.after");
  if (!EFI_ERROR(Status) && Config.Boot == 0) Status = WriteHealthyLists();
  ReportVariables();
  return Status;
}

}  // namespace vm
