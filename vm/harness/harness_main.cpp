// The VM harness application: \EFI\BOOT\BOOTX64.EFI of the test ESP. OVMF starts it as the
// removable-media boot file; it runs the scenario named in \zqvm\scenario.txt, reports over COM1
// and shuts the machine down so that QEMU exits.
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/services.h"
#include "vm/harness/config.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

// The harness's own caller ID, for the status codes that the linked library reports.
static constexpr EFI_GUID gVmHarnessCallerId = {0x6A1C0E7B, 0x52D4, 0x4F3A, {0x9E, 0x61, 0x0B, 0x7D, 0x2C, 0x94, 0xA8, 0x15}};
const EFI_GUID *gCallerId = &gVmHarnessCallerId;

namespace vm {
namespace {

EFI_STATUS RunConfiguredScenario() {
  ScenarioConfig Config;
  EFI_STATUS Status = LoadScenarioConfig(&Config);
  ReportLine("CONFIG").Text(Config.Scenario).Decimal(Config.Boot).Status(Status);
  if (EFI_ERROR(Status)) return Status;
  const Scenario *S = FindScenario(Config.Scenario);
  if (S == nullptr) {
    ReportLine("ERROR").Text("unknown-scenario").Text(Config.Scenario);
    return EFI_NOT_FOUND;
  }
  return S->Run(Config);
}

}  // namespace
}  // namespace vm

extern "C" EFI_STATUS EFIAPI HarnessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  // The boot manager arms a watchdog for every boot option; a slow TCG run must not trip it.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  vm::ReportLine("BEGIN").Ucs2(gST->FirmwareVendor, 64).Hex(gST->FirmwareRevision, 8);
  EFI_STATUS Status = vm::RunConfiguredScenario();
  vm::ReportLine("DONE").Status(Status);
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // ResetSystem does not return; if a platform ignores it, stop here rather than boot on.
  for (;;) CpuHalt();
}
