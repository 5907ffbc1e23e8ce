// The drivers loaded the way a platform without our source loads them: by OVMF's own boot manager
// from Driver#### load options named in DriverOrder.
//
// Boot 0: writes one active Driver#### per driver, pointing at its .efi on the ESP, through the
// boot manager library (which appends each number to DriverOrder); the harness loads nothing.
// Boot 1: the firmware has processed DriverOrder before it started this boot option: every driver
// image is loaded ("ZQVM LOADED <name> 1"), and the report shows their protocols and variables.
#include "bootmanager/load_options.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {

EFI_STATUS WriteDriverOptions() {
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN i = 0; i < kDriverCount; ++i) {
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof(Option));
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(EspFileDevicePath(Runs[i].File));
    EFI_STATUS Status = Path ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (!EFI_ERROR(Status))
      Status = InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_DRIVER, LOAD_OPTION_ACTIVE,
                                    u"ZQ driver", Path.Get(), nullptr, 0, /*Trailer=*/nullptr);
    if (!EFI_ERROR(Status)) Status = AddLoadOptionVariable(&Option, LOAD_OPTION_POSITION_LAST);
    ReportLine("RESULT").Text("driveroption").Text(Runs[i].Name).Hex(Option.OptionNumber, 4).Status(Status);
    ReleaseLoadOption(&Option);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
  }
  return Result;
}

namespace {

// 1 when an image whose file path is File is loaded.
UINTN ImageLoaded(const CHAR16 *File) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles))) return 0;
  PoolPtr<EFI_HANDLE> Owner(Handles);
  for (UINTN i = 0; i < Count; ++i) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
        Image == nullptr || Image->FilePath == nullptr)
      continue;
    PoolPtr<CHAR16> Text(DevicePathToText(Image->FilePath, 4096));
    if (Text && StrCmp(Text.Get(), File) == 0) return 1;
  }
  return 0;
}

}  // namespace

EFI_STATUS RunDriverOrder(const ScenarioConfig &Config) {
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  // Boot 0 reports it too: no image is loaded before the options exist.
  for (UINTN i = 0; i < kDriverCount; ++i)
    ReportLine("LOADED").Text(Runs[i].Name).Decimal(ImageLoaded(Runs[i].File));
  if (Config.Boot == 0) {
    EFI_STATUS Status = WriteDriverOptions();
    ReportVariables();
    return Status;
  }
  ReportKnownProtocols();
  ReportVariables();
  return EFI_SUCCESS;
}

EFI_STATUS RunDecisionTrace(const ScenarioConfig &Config) {
  if (Config.Boot == 0) {
    // Level 2: the decisions and the errors, as an engineer would switch it on from the OS.
    const UINT8 Level = 2;
    const EFI_STATUS Status = gRT->SetVariable(u"ZQ_TraceLevel", &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                               sizeof(Level), &Level);
    ReportLine("RESULT").Text("tracelevel").Status(Status);
    const EFI_STATUS Options = WriteDriverOptions();
    return EFI_ERROR(Status) ? Status : Options;
  }
  // The firmware started the drivers (their start-up decisions are on the console already); the
  // platform's boot-status point then runs Sequencer's pass on the ESP disk.
  const EFI_STATUS Status = RunInventoryAndBootStatusPoint();
  ReportVariables();
  return Status;
}

}  // namespace vm
