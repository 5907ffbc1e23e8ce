// The firmware's own UEFI shell, started by the harness: OVMF's "EFI Internal Shell" boot option
// is loaded from its firmware-volume path and started; the shell runs \startup.nsh from the ESP
// (the host puts one there: `bcfg boot dump` into \zqvm\bcfg.txt, then `exit`) and returns. The
// harness then reports every variable, so that the host compares the shell's listing with
// bootsim's decode of the store as it was in the same boot.
#include "bootmanager/load_options.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {

EFI_STATUS RunShellBcfg(const ScenarioConfig &) {
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) {
    if (Options[i].Description == nullptr || StrCmp(Options[i].Description, u"EFI Internal Shell") != 0) continue;
    EFI_HANDLE Shell = nullptr;
    Status = gBS->LoadImage(FALSE, gImageHandle, Options[i].FilePath, nullptr, 0, &Shell);
    ReportLine("RESULT").Text("shell.load").Hex(Options[i].OptionNumber, 4).Status(Status);
    if (EFI_ERROR(Status)) {
      if (Shell != nullptr) gBS->UnloadImage(Shell);
      break;
    }
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
    Status = gBS->StartImage(Shell, &ExitDataSize, &ExitData);
    FreePool(ExitData);
    ReportLine("RESULT").Text("shell.start").Status(Status);
    break;
  }
  ReleaseLoadOptionArray(Options, Count);
  ReportVariables();
  return Status;
}

}  // namespace vm
