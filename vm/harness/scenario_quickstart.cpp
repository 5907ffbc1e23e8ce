// QuickStart's fast-boot decision under OVMF.
//
// The harness turns fast boot on in setup (ZQ_BootOptions byte 2 = 1), so that the decision gets
// past its first test to the CMOS ones: QEMU does not decode the upper CMOS bank, which reads 0xFF,
// so the pending hot-key byte 0xED is non-zero and a full boot is demanded. QuickStart installs
// FULL_BOOT_MARKER_PROTOCOL and no FAST_BOOT_SERVICE_PROTOCOL. At the boot-status point (the harness
// installs BOOT_STATUS_POINT_PROTOCOL) it writes FastBootStatus = 0 with attributes 6.
#include "bootmanager/cmos.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "fastboot/fast_boot_decision.h"  // the variable names only: QuickStart is loaded as a driver
#include "interfaces/fast_boot_service.h"
#include "interfaces/platform_moments.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "vm/harness/drivers.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

VOID ReportProtocol(const CHAR8 *Key, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  ReportLine("RESULT").Text(Key).Status(gBS->LocateProtocol(&Guid, nullptr, &Interface));
}

VOID ReportFastBootStatus(const CHAR8 *Key) {
  UINT8 Data[8] = {};
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(FAST_BOOT_STATUS_NAME, &gFastBootStatusVariableGuid, &Attributes, &Size, Data);
  ReportLine("RESULT").Text(Key).Status(Status).Hex(EFI_ERROR(Status) ? 0 : Attributes, 8).Bytes(Data, EFI_ERROR(Status) ? 0 : Size);
}

}  // namespace

EFI_STATUS RunQuickStartDecision(const ScenarioConfig &Config) {
  (void)Config;
  const UINT8 BootOptions[6] = {0, 0, /* FastBoot */ 1, 0, 1, 1};
  EFI_STATUS Status = gRT->SetVariable(ZQ_BOOT_OPTIONS_NAME, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                       sizeof(BootOptions), const_cast<UINT8 *>(BootOptions));
  ReportLine("RESULT").Text("bootoptions.write").Status(Status);
  ReportLine("RESULT").Text("cmos.upper.ED").Hex(ReadCmosByte(CmosUpperBank, CMOS_HOTKEY_SCAN), 2);
  ReportLine("RESULT").Text("cmos.upper.EB").Hex(ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS), 2);
  ReportProtocol("marker.before", gFullBootMarkerProtocolGuid);

  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  DriverRun &QuickStart = Runs[1];  // the default load order: Sequencer, QuickStart, ...
  LoadAndStartDriver(QuickStart);
  if (EFI_ERROR(QuickStart.LoadStatus)) return QuickStart.LoadStatus;

  ReportProtocol("marker.after", gFullBootMarkerProtocolGuid);
  ReportProtocol("service.after", gFastBootServiceProtocolGuid);
  ReportFastBootStatus("status.before");

  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallProtocolInterface(&Handle, &gBootStatusPointProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  ReportLine("RESULT").Text("statuspoint.install").Status(Status);
  ReportFastBootStatus("status.after");
  return QuickStart.StartStatus;
}

}  // namespace vm
