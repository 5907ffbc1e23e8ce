// Booting one load option (see boot_load_option.h for the order of the steps).
#include "bootmanager/boot_load_option.h"

#include "bootmanager/boot_policy.h"
#include "bootmanager/device_expansion.h"
#include "bootmanager/encrypted_volume.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/memory_type_information.h"
#include "bootmanager/option_classes.h"
#include "bootmanager/secure_boot_screen.h"
#include "interfaces/boot_logo.h"
#include "interfaces/encrypted_boot_mode.h"
#include "interfaces/network_boot_prepare.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/pcd.h"
#include "platform/services.h"

namespace {

// Module state of this image's copy of the library (plain data, no constructor).
struct BOOT_MODULE_STATE {
  LEGACY_BOOT_ENTRY LegacyBoot;  // null: legacy options fail with EFI_UNSUPPORTED
};
BOOT_MODULE_STATE gBootModule;

constexpr UINT32 SYSTEM_TABLE_REVISION_2_0 = 0x00020000u;

// Reports one boot status code (no extended data) with this image's caller ID.
VOID ReportBootCode(UINT32 Type, UINT32 Value) {
  EFI_STATUS_CODE_PROTOCOL *StatusCode =
      LocateProtocolInterface<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  if (StatusCode != nullptr) StatusCode->ReportStatusCode(Type, Value, 0, gCallerId, nullptr);
}

// BootNext as stored: exactly one 16-bit number.
BOOLEAN ReadBootNextNumber(UINT16 *Number) {
  UINT16 Value = 0;
  UINTN Size = sizeof(Value);
  if (gRT == nullptr || EFI_ERROR(gRT->GetVariable(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr,
                                                   &Size, &Value)) ||
      Size != sizeof(Value)) {
    return FALSE;
  }
  *Number = Value;
  return TRUE;
}

// The number under which Option is stored; an option not stored yet is written as Boot#### under a
// number no stored option uses, without entering BootOrder (or finds the copy an earlier boot of it
// stored there). The record keeps its own OptionNumber.
EFI_STATUS StoreOptionNumber(BOOT_LOAD_OPTION *Option, UINT16 *Number) {
  const UINTN Stored = LocateStoredOptionNumber(Option);
  if (Stored < LOAD_OPTION_NUMBER_NONE) {
    *Number = static_cast<UINT16>(Stored);
    return EFI_SUCCESS;
  }
  UINT16 Free = 0;
  BOOLEAN AlreadyStored = FALSE;
  EFI_STATUS Status = AllocateOptionNumberFor(Option, &Free, &AlreadyStored);
  if (EFI_ERROR(Status)) return Status;
  if (AlreadyStored) {
    // The copy an earlier boot of the same option stored is used again.
    *Number = Free;
    return EFI_SUCCESS;
  }
  const UINT64 OwnNumber = Option->OptionNumber;
  const UINT32 OwnType = Option->OptionType;
  Option->OptionNumber = Free;
  Option->OptionType = LOAD_OPTION_TYPE_BOOT;
  Status = WriteLoadOptionVariable(Option);
  Option->OptionNumber = OwnNumber;
  Option->OptionType = OwnType;
  if (EFI_ERROR(Status)) return Status;
  *Number = Free;
  return EFI_SUCCESS;
}

// BootNext is consumed when it named this option, whichever path loaded the record: a record
// collected for BootNext, or one loaded by number (a fast boot) while BootNext names it.
VOID ConsumeBootNext(const BOOT_LOAD_OPTION *Option, UINT16 Number) {
  UINT16 Next = 0;
  const BOOLEAN NamesThis = ReadBootNextNumber(&Next) && Next == Number;
  if (!Option->IsBootNext && !NamesThis) return;
  SetVariableReportingFailure(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

BOOLEAN IsFirmwareVolumePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  return !EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Rest, &Handle)) ? TRUE : FALSE;
}

VOID EFIAPI IgnoreReadyToBoot(EFI_EVENT, VOID *) {}

// Progress code, then the ready-to-boot event group (UEFI 2.0 and later system tables).
VOID SignalReadyToBoot() {
  ReportBootCode(BOOT_PROGRESS_CODE_TYPE, BOOT_CODE_READY_TO_BOOT);
  if (gST == nullptr || gST->Hdr.Revision < SYSTEM_TABLE_REVISION_2_0) return;
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreReadyToBoot, nullptr,
                                   &gEfiEventReadyToBootGuid, &Event))) {
    return;
  }
  gBS->SignalEvent(Event);
  gBS->CloseEvent(Event);
}

// The boot-mode switch for a disk with an encrypted volume: Enter keeps the current mode and sets
// the encrypted-volume mode; Restore puts the kept mode back. A missing protocol skips the calls.
class BootModeSwitch {
 public:
  VOID Enter() {
    Due_ = TRUE;
    ENCRYPTED_BOOT_MODE_PROTOCOL *Mode = Protocol();
    if (Mode == nullptr) return;
    Kept_ = 0;
    Mode->GetBootMode(&Kept_);
    const UINT32 Encrypted = ENCRYPTED_BOOT_MODE_ENCRYPTED_VOLUME;
    Mode->SetBootMode(&Encrypted);
  }
  VOID Restore() {
    if (!Due_) return;
    Due_ = FALSE;
    ENCRYPTED_BOOT_MODE_PROTOCOL *Mode = Protocol();
    if (Mode != nullptr) Mode->SetBootMode(&Kept_);
  }

 private:
  static ENCRYPTED_BOOT_MODE_PROTOCOL *Protocol() {
    return LocateProtocolInterface<ENCRYPTED_BOOT_MODE_PROTOCOL>(gEncryptedBootModeProtocolGuid);
  }
  BOOLEAN Due_ = FALSE;
  UINT32 Kept_ = 0;
};

// The preparations for an option whose fixed disk carries an encrypted volume.
VOID PrepareEncryptedVolumeBoot(const BOOT_LOAD_OPTION *Option, BootModeSwitch *Mode) {
  if (!HasEncryptedVolume(Option)) return;
  if (IsEncryptedVolumeBootEnabled()) Mode->Enter();
  if (IsFastBootActive() && !PcdGetBool(PCD_TOKEN_USB_HOSTS_CONNECTED)) {
    if (!EFI_ERROR(ConnectUsbHostControllers())) PcdSetBool(PCD_TOKEN_USB_HOSTS_CONNECTED, TRUE);
  }
}

// Resolves and loads the option's image. EFI_NOT_FOUND when no file was found, else LoadImage's
// status (an image that failed to load is not left behind).
EFI_STATUS LoadOptionImage(const BOOT_LOAD_OPTION *Option, EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath(Option->FilePath);
  if (Path == nullptr) {
    ReportBootCode(BOOT_ERROR_CODE_TYPE, BOOT_CODE_LOAD_FAILED);
    return EFI_NOT_FOUND;
  }
  UINTN Size = 0;
  PoolPtr<UINT8> File(static_cast<UINT8 *>(ResolveLoadOptionFile(&Path, &Size)));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FullPath(Path);
  if (!File) {
    ReportBootCode(BOOT_ERROR_CODE_TYPE, BOOT_CODE_LOAD_FAILED);
    return EFI_NOT_FOUND;
  }
  ReportBootCode(BOOT_PROGRESS_CODE_TYPE, BOOT_CODE_IMAGE_LOAD);
  EFI_HANDLE Loaded = nullptr;
  EFI_STATUS Status = gBS->LoadImage(/* BootPolicy */ TRUE, gImageHandle, FullPath.Get(), File.Get(), Size, &Loaded);
  if (EFI_ERROR(Status)) {
    // An image that failed authentication still has a handle: firmware leaves its unloading to us.
    if (Loaded != nullptr) gBS->UnloadImage(Loaded);
    // A firmware that defers the verdict answers EFI_SECURITY_VIOLATION; one whose policy refuses
    // an unauthenticated image outright answers EFI_ACCESS_DENIED. Both get the screen (shown only
    // while Secure Boot is on), and the boot fails with the firmware's own status.
    if (Status == EFI_SECURITY_VIOLATION || Status == EFI_ACCESS_DENIED) ShowSecureBootViolation();
    ReportBootCode(BOOT_ERROR_CODE_TYPE, BOOT_CODE_LOAD_FAILED);
    return Status;
  }
  *Image = Loaded;
  return EFI_SUCCESS;
}

// Starts a loaded image with the option's optional data as its load options, under the watchdog.
EFI_STATUS StartOptionImage(BOOT_LOAD_OPTION *Option, EFI_HANDLE Image, BootModeSwitch *Mode) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(Image, gEfiLoadedImageProtocolGuid);
  if (Loaded == nullptr) {
    gBS->UnloadImage(Image);
    Mode->Restore();
    return EFI_INVALID_PARAMETER;
  }
  Loaded->LoadOptionsSize = Option->OptionalDataSize;
  Loaded->LoadOptions = Option->OptionalData;
  Loaded->ParentHandle = nullptr;
  gBS->SetWatchdogTimer(BOOT_WATCHDOG_SECONDS, 0, 0, nullptr);
  ReportBootCode(BOOT_PROGRESS_CODE_TYPE, BOOT_CODE_IMAGE_START);

  WaitForBootTimerWindow();

  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  EFI_STATUS Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  Option->ExitDataSize = ExitDataSize;
  Option->ExitData = ExitData;
  Mode->Restore();
  if (EFI_ERROR(Status)) ReportBootCode(BOOT_ERROR_CODE_TYPE, BOOT_CODE_START_FAILED);
  return Status;
}

// After a started image returned: watchdog off, boot logo dropped, BootCurrent gone.
VOID FinishStartedImage() {
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  EFI_BOOT_LOGO_PROTOCOL *Logo = LocateProtocolInterface<EFI_BOOT_LOGO_PROTOCOL>(gEfiBootLogoProtocolGuid);
  if (Logo != nullptr) Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
  SetVariableReportingFailure(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

VOID ClearConsole() {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
}

}  // namespace

VOID SetLegacyBootEntry(LEGACY_BOOT_ENTRY Entry) { gBootModule.LegacyBoot = Entry; }
LEGACY_BOOT_ENTRY GetLegacyBootEntry() { return gBootModule.LegacyBoot; }
VOID ResetBootModuleState() { ZeroMem(&gBootModule, sizeof(gBootModule)); }

UINTN WaitForBootTimerWindow() {
  UINTN Waits = 0;
  while (IoRead32(BOOT_TIMER_GUARD_PORT) >= BOOT_TIMER_GUARD_BUSY && Waits < BOOT_TIMER_GUARD_MAX_WAITS) {
    gBS->Stall(BOOT_TIMER_GUARD_STALL_US);
    ++Waits;
  }
  return Waits;
}

VOID BootLoadOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return;
  if (Option->FilePath == nullptr) {
    Option->Status = EFI_INVALID_PARAMETER;
    return;
  }
  if (!IsBootPermitted(Option)) {
    Option->Status = EFI_UNSUPPORTED;
    return;
  }
  UINT16 Number = 0;
  EFI_STATUS Status = StoreOptionNumber(Option, &Number);
  if (EFI_ERROR(Status)) {
    Option->Status = Status;
    return;
  }
  ConsumeBootNext(Option, Number);
  SetVariableReportingFailure(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_VOLATILE,
                              sizeof(Number), &Number);
  if (!IsFirmwareVolumePath(Option->FilePath)) SignalReadyToBoot();

  const BOOLEAN Legacy = IsBbsDevicePath(Option->FilePath) ? TRUE : FALSE;
  EFI_HANDLE Image = nullptr;
  if (!Legacy) {
    Status = LoadOptionImage(Option, &Image);
    if (EFI_ERROR(Status)) {
      Option->Status = Status;
      return;
    }
  }
  if ((Option->Attributes & LOAD_OPTION_CATEGORY) == 0 && PcdGetBool(PCD_TOKEN_MEMORY_TYPE_UPDATE)) {
    UpdateMemoryTypeInformation();
  }
  BootModeSwitch Mode;
  PrepareEncryptedVolumeBoot(Option, &Mode);

  if (Legacy) {
    // The kept boot mode is put back also when there is no legacy boot to hand the option to.
    Option->Status = gBootModule.LegacyBoot != nullptr ? gBootModule.LegacyBoot(Option) : EFI_UNSUPPORTED;
    Mode.Restore();
    return;
  }
  Option->Status = StartOptionImage(Option, Image, &Mode);
  FinishStartedImage();
}

VOID BootWithScreenPreparation(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return;
  if (Option->FilePath != nullptr && IsNetworkPath(Option->FilePath)) {
    NETWORK_BOOT_PREPARE_PROTOCOL *Prepare =
        LocateProtocolInterface<NETWORK_BOOT_PREPARE_PROTOCOL>(gNetworkBootPrepareProtocolGuid);
    if (Prepare != nullptr) Prepare->PrepareNetworkBoot();
    ClearConsole();
  }
  BootLoadOption(Option);
  ClearConsole();
}
