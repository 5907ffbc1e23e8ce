// Rescuer under OVMF: the driver's LOCAL_RECOVERY_PROTOCOL is called as the platform's POST flow
// would when the user asks for recovery, on the disks the scenario attached.
//
// Before Rescuer starts, the harness stores the vendor lists as Sequencer leaves them on a machine
// that boots UEFI only (ZQ_UefiBootOrder with its mode on and no entries, ZQ_LegacyBootOrder off,
// ZQ_BootOptions all zero): the library's boot policy boots a recovery option only under them.
// A recovery loader that is started reports itself over the serial console (vm/images/).
//
// Reports, in order:
//   RESULT recovery.lists <status of storing the three variables>
//   RESULT gop.before <mode> <width> <height> <max mode>    (or "gop.before none")
//   RESULT recovery.protocol <LocateProtocol status>
//   RESULT recovery.launch <LaunchLocalRecovery status>
//   RESULT recovery.handle <variable> <GetVariable status> <size> <attributes> <device path text>
//   RESULT gop.after <mode> <width> <height> <max mode>
//   RESULT gop.largest <width> <height>                     (the largest mode OVMF lists)
//   SCREEN <width> <height>                                 then a pause for the host's screendump
// and the variables.
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_graphics_output.h"
#include "platform/uefi_storage_security.h"
#include "recovery/local_recovery_protocol.h"
#include "recovery/recovery_target.h"
#include "vm/harness/drivers.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr UINTN kRescuerRun = 2;  // the default load order: Sequencer, QuickStart, Rescuer, ...
constexpr UINTN kScreenPauseMicroseconds = 6000000;

EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGraphics() {
  return HandleInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL>(gST->ConsoleOutHandle, gEfiGraphicsOutputProtocolGuid);
}

VOID ReportGraphics(const CHAR8 *Key) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphics();
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr) {
    ReportLine("RESULT").Text(Key).Text("none");
    return;
  }
  ReportLine("RESULT")
      .Text(Key)
      .Decimal(Gop->Mode->Mode)
      .Decimal(Gop->Mode->Info->HorizontalResolution)
      .Decimal(Gop->Mode->Info->VerticalResolution)
      .Decimal(Gop->Mode->MaxMode);
}

// The largest mode by the firmware's own list, as a second opinion on the driver's choice.
VOID ReportLargestMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphics();
  if (Gop == nullptr || Gop->Mode == nullptr) return;
  UINT32 W = 0, H = 0;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == nullptr) continue;
    if (Info->HorizontalResolution > W || (Info->HorizontalResolution == W && Info->VerticalResolution > H)) {
      W = Info->HorizontalResolution;
      H = Info->VerticalResolution;
    }
    FreePool(Info);
  }
  ReportLine("RESULT").Text("gop.largest").Decimal(W).Decimal(H);
}

VOID ReportHandleVariable(const CHAR16 *Name, const CHAR8 *Key) {
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = gRT->GetVariable(Name, &gVendorVariableGuid, &Attributes, &Size, &Value);
  ReportLine Line("RESULT");
  Line.Text("recovery.handle").Text(Key).Status(Status);
  if (EFI_ERROR(Status)) {
    Line.Decimal(0).Decimal(0).Text("-");
    return;
  }
  Line.Decimal(Size).Decimal(Attributes);
  // The value is only used as a handle when the firmware knows it as one.
  VOID *Path = nullptr;
  const EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(Value));
  if (Size != sizeof(Value) || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)) ||
      Path == nullptr) {
    Line.Text("-");
    return;
  }
  PoolPtr<CHAR16> Text(DevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), DEVICE_PATH_MAX_SIZE));
  Line.Ucs2(Text ? Text.Get() : u"", 512);
}

// The label scan on every block device, as discovery runs it: "RESULT recovery.scan <path> <found>
// <start LBA> <storage security>".
VOID ReportLabelScan() {
  HandleBuffer Disks(gEfiBlockIoProtocolGuid);
  for (UINTN i = 0; i < Disks.Count(); ++i) {
    auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Disks[i], gEfiBlockIoProtocolGuid);
    UINT32 Start = 0;
    const BOOLEAN Found = BlockIo != nullptr && FindLabelledRecoveryPartition(BlockIo, &Start);
    VOID *Security = nullptr;
    const bool HasSecurity = !EFI_ERROR(gBS->HandleProtocol(Disks[i], &gEfiStorageSecurityCommandProtocolGuid, &Security));
    PoolPtr<CHAR16> Text(DevicePathToText(::HandleDevicePath(Disks[i]), DEVICE_PATH_MAX_SIZE));
    ReportLine("RESULT")
        .Text("recovery.scan")
        .Ucs2(Text ? Text.Get() : u"", 200)
        .Decimal(Found ? 1 : 0)
        .Decimal(Start)
        .Decimal(HasSecurity ? 1 : 0);
  }
}

// The lists of a UEFI-only machine after Sequencer's pass; only their presence and modes matter here.
EFI_STATUS StoreVendorLists() {
  BOOT_ORDER_LIST Uefi;
  ZeroMem(&Uefi, sizeof(Uefi));
  Uefi.ModeEnabled = 1;
  EFI_STATUS Status = WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi);
  if (!EFI_ERROR(Status)) {
    BOOT_ORDER_LIST Legacy;
    ZeroMem(&Legacy, sizeof(Legacy));
    Status = WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy);
  }
  if (!EFI_ERROR(Status)) {
    ZQ_BOOT_OPTIONS Options;
    ZeroMem(&Options, sizeof(Options));
    Status = gRT->SetVariable(const_cast<CHAR16 *>(ZQ_BOOT_OPTIONS_NAME), &gVendorVariableGuid,
                              VARIABLE_ATTRIBUTES_SETTING, sizeof(Options), &Options);
  }
  ReportLine("RESULT").Text("recovery.lists").Status(Status);
  return Status;
}

}  // namespace

EFI_STATUS RunRecovery(const ScenarioConfig &Config) {
  // The platform has enumerated its devices before the user can ask for recovery.
  ConnectEverything();
  ReportGraphics("gop.before");
  ReportLabelScan();
  if (EFI_ERROR(StoreVendorLists())) return EFI_ABORTED;
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  LoadAndStartDriver(Runs[kRescuerRun]);
  if (EFI_ERROR(Runs[kRescuerRun].LoadStatus)) return Runs[kRescuerRun].LoadStatus;

  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gLocalRecoveryProtocolGuid, nullptr, &Interface);
  ReportLine("RESULT").Text("recovery.protocol").Status(Status);
  if (EFI_ERROR(Status) || Interface == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  Status = static_cast<LOCAL_RECOVERY_PROTOCOL *>(Interface)->LaunchLocalRecovery();
  ReportLine("RESULT").Text("recovery.launch").Status(Status);

  ReportHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE, "Gpt_OS_Recovery_Handle");
  ReportHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE, "Mbr_OS_Recovery_Handle");
  ReportGraphics("gop.after");
  ReportLargestMode();
  ReportVariables();

  // The host captures the screen while the harness waits.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphics();
  if (Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr) {
    gST->ConOut->ClearScreen(gST->ConOut);
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"ZQ recovery: largest graphics mode selected\r\n"));
    ReportLine("SCREEN").Decimal(Gop->Mode->Info->HorizontalResolution).Decimal(Gop->Mode->Info->VerticalResolution);
    gBS->Stall(kScreenPauseMicroseconds);
  }
  return EFI_SUCCESS;
}

}  // namespace vm
