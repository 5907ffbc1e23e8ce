// The scenario table and the scenarios that need no more than the report helpers.
#include "vm/harness/scenarios.h"

#include "bootmanager/cmos.h"
#include "bootmanager/fast_boot_state.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "vm/harness/drivers.h"
#include "vm/harness/report.h"
#include "vm/harness/serial.h"

namespace vm {

namespace {

constexpr Scenario kScenarios[] = {
    {"drivers-load", RunDriversLoad},
    {"variables", RunVariables},
    {"fast-boot-state", RunFastBootState},
    {"load-options", RunLoadOptions},
    {"hddp-cache", RunHddpCache},
    {"default-file", RunDefaultFile},
    {"sequencer-startup", RunSequencerStartup},
    {"sequencer-pass", RunSequencerPass},
    {"driver-order", RunDriverOrder},
    {"decision-trace", RunDecisionTrace},
    {"shell-bcfg", RunShellBcfg},
    {"demo", RunDemo},
    {"recovery", RunRecovery},
    {"gatekeeper-sign-in", RunGatekeeperSignIn},
    {"gatekeeper-lock", RunGatekeeperLock},
    {"gatekeeper-os-request", RunGatekeeperOsRequest},
    {"boot-option", RunBootOption},
    {"secure-boot", RunSecureBoot},
    {"quickstart-decision", RunQuickStartDecision},
    {"setup-forms", RunSetupForms},
    {"setup-reorder", RunSetupReorder},
    {"setup-front-page", RunSetupFrontPage},
    {"setup-system-info", RunSetupSystemInfo},
    {"setup-password", RunSetupPassword},
    {"firmware-options", RunFirmwareOptions},
    {"os-guest", RunOsGuest},
    {"peer-bench", RunPeerBench},
    // Sequencer's full pass in every boot beside the firmware's own boot manager: the os-guest
    // code without a guest script (VARBEFORE, the pass with its writes, VAR).
    {"firmware-settle", RunOsGuest},
};

}  // namespace

const Scenario *FindScenario(const CHAR8 *Name) {
  for (const Scenario &S : kScenarios) {
    if (AsciiEqual(S.Name, Name)) return &S;
  }
  return nullptr;
}

EFI_STATUS RunDriversLoad(const ScenarioConfig &Config) {
  ProtocolSnapshot Before;
  EFI_STATUS Status = Before.Take();
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("snapshot").Status(Status);
    return Status;
  }
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  HandleLabel Labels[kDriverCount];
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN i = 0; i < kDriverCount; ++i) {
    LoadAndStartDriver(Runs[i]);
    Labels[i] = {Runs[i].Image, Runs[i].Name};
    if (EFI_ERROR(Runs[i].LoadStatus)) {
      Result = Runs[i].LoadStatus;
    } else if (EFI_ERROR(Runs[i].StartStatus) && !EFI_ERROR(Result)) {
      Result = Runs[i].StartStatus;
    }
  }
  ProtocolSnapshot After;
  Status = After.Take();
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("snapshot").Status(Status);
    return Status;
  }
  ReportNewProtocols(Before, After, Labels, kDriverCount);
  ReportKnownProtocols();
  ReportVariables();
  return Result;
}

EFI_STATUS RunVariables(const ScenarioConfig &Config) {
  ReportVariables();
  return EFI_SUCCESS;
}

EFI_STATUS RunFastBootState(const ScenarioConfig &Config) {
  // QEMU does not decode the upper CMOS bank: 0xEB reads 0xFF, so "armed" is always set here and
  // the answer hinges on the marker and the (absent) platform policy.
  ReportLine("RESULT").Text("cmos.upper.EB").Hex(ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS), 2);
  ReportLine("RESULT").Text("fastboot.before").Decimal(IsFastBootActive());
  EFI_STATUS Status = InstallFullBootMarker();
  ReportLine("RESULT").Text("marker.install").Status(Status);
  ReportLine("RESULT").Text("marker.present").Decimal(HasProtocolInstance(gFullBootMarkerProtocolGuid) ? 1 : 0);
  ReportLine("RESULT").Text("fastboot.after").Decimal(IsFastBootActive());
  return Status;
}

}  // namespace vm
