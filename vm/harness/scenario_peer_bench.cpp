// The platform's own boot manager measured alone (tools/bench_peer.py, vm/scenarios/peer-bench.sh).
//
// Boot 0 (set-up): writes one active Driver#### for \zqvm\drivers\ZqVmVariableCounter.efi (the
// counting driver) and deletes every Boot#### and BootOrder, so that the next boot is the
// firmware's first one on these disks again: it creates its options while counted.
// Boots 1 and later: the firmware started the counting driver from Driver####, made its options and
// signalled ReadyToBoot (the driver's "ZQVM PEER" lines are on COM1 already) before starting this
// boot option; the harness reports the store, from which the host takes BootOrder and the
// options.
#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr CHAR16 kCounterFile[] = u"\\zqvm\\drivers\\ZqVmVariableCounter.efi";

EFI_STATUS WriteCounterOption() {
  BOOT_LOAD_OPTION Option;
  ZeroMem(&Option, sizeof(Option));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(EspFileDevicePath(kCounterFile));
  EFI_STATUS Status = Path ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (!EFI_ERROR(Status))
    Status = InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_DRIVER, LOAD_OPTION_ACTIVE,
                                  u"ZQ variable counter", Path.Get(), nullptr, 0, /*Trailer=*/nullptr);
  if (!EFI_ERROR(Status)) Status = AddLoadOptionVariable(&Option, LOAD_OPTION_POSITION_LAST);
  ReportLine("RESULT").Text("peer.driveroption").Hex(Option.OptionNumber, 4).Status(Status);
  ReleaseLoadOption(&Option);
  return Status;
}

// Deletes BootOrder and every Boot#### of the store ("RESULT peer.cleared <count> <status>").
EFI_STATUS ClearBootOptions() {
  EFI_STATUS Result = gRT->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                                       0, 0, nullptr);
  if (Result == EFI_NOT_FOUND) Result = EFI_SUCCESS;
  UINTN Deleted = 0;
  for (UINTN Number = 0; Number <= 0xFFFF; ++Number) {
    CHAR16 Name[9] = u"Boot0000";
    constexpr CHAR16 kHex[] = u"0123456789ABCDEF";
    for (UINTN d = 0; d < 4; ++d) Name[4 + d] = kHex[(Number >> (12 - 4 * d)) & 0xF];
    UINTN Size = 0;
    EFI_STATUS Probe = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
    if (Probe == EFI_NOT_FOUND) {
      if (Number > 0x40) break;  // the firmware numbers its options from 0, without big gaps
      continue;
    }
    EFI_STATUS Status = gRT->SetVariable(Name, const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), 0, 0, nullptr);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
    if (!EFI_ERROR(Status)) ++Deleted;
  }
  ReportLine("RESULT").Text("peer.cleared").Decimal(Deleted).Status(Result);
  return Result;
}

}  // namespace

EFI_STATUS RunPeerBench(const ScenarioConfig &Config) {
  if (Config.Boot == 0) {
    EFI_STATUS Status = WriteCounterOption();
    EFI_STATUS Cleared = ClearBootOptions();
    return EFI_ERROR(Status) ? Status : Cleared;
  }
  ReportVariables();
  return EFI_SUCCESS;
}

}  // namespace vm
