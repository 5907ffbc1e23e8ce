// Booting load options on OVMF through the library's BootLoadOption, linked into the harness.
//
// A second GPT disk carries the test OS loader twice: \EFI\ZQ\LOADER.EFI (returns EFI_SUCCESS) and
// \EFI\ZQ\ABORT.EFI (its status file makes it return EFI_ABORTED). The harness
//   1. stores a Boot#### for LOADER.EFI (appended to BootOrder), names it in BootNext and boots
//      the record read back by number: the loader sees that number as BootCurrent, BootNext is
//      consumed and BootCurrent is gone when the boot returns;
//   2. writes a decoy Boot#### outside BootOrder under the lowest number BootOrder does not hold,
//      then boots a record for ABORT.EFI that is not stored: the library stores it under a number
//      that neither BootOrder nor any stored Boot#### uses, the loader sees that number, and the
//      boot returns the loader's EFI_ABORTED;
//   3. boots a short-form option for LOADER.EFI (its hard-drive node and file only): the loader
//      sees the expanded path.
// First it reads port 0x408 and runs the start's timer guard once: q35 has no timer there.
// The loader's own ZQVM LOADER lines come between the harness's; the host compares both.
//
// Scenario secure-boot (OVMF with Secure Boot on, the harness and the drivers signed): the harness
// loads the five signed drivers, publishes the console key prompt and bracket, then boots an
// unstored option for the unsigned loader \EFI\ZQ\UNSIGNED.EFI (LoadImage refuses it: the Secure
// Boot screen is shown until Enter, the boot fails with EFI_SECURITY_VIOLATION) and one for the
// signed \EFI\ZQ\SIGNED.EFI (it starts and returns EFI_SUCCESS).
#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/key_prompt_console.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr CHAR16 kLoaderFile[] = u"\\EFI\\ZQ\\LOADER.EFI";
constexpr CHAR16 kAbortFile[] = u"\\EFI\\ZQ\\ABORT.EFI";
constexpr CHAR16 kStoredOptions[] = u"zq-stored-option";
constexpr CHAR16 kUnstoredOptions[] = u"zq-unstored-option";

// True when the file system on Handle has a file at Path.
bool VolumeHasFile(EFI_HANDLE Handle, const CHAR16 *Path) {
  auto *Fs = HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, gEfiSimpleFileSystemProtocolGuid);
  if (Fs == nullptr) return false;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == nullptr) return false;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status) && File != nullptr) File->Close(File);
  Root->Close(Root);
  return !EFI_ERROR(Status);
}

// The full device path of Path on the first volume other than the ESP that holds it; a new pool
// path, or null.
EFI_DEVICE_PATH_PROTOCOL *LoaderPath(const CHAR16 *Path) {
  HandleBuffer Volumes(gEfiSimpleFileSystemProtocolGuid);
  if (EFI_ERROR(Volumes.Status())) return nullptr;
  EFI_HANDLE Esp = EspDeviceHandle();
  for (UINTN i = 0; i < Volumes.Count(); ++i) {
    EFI_HANDLE Handle = Volumes[i];
    if (Handle == Esp || !VolumeHasFile(Handle, Path)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Device = ::HandleDevicePath(Handle);
    if (Device == nullptr) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> File(CreateFilePathNode(Path));
    if (!File) return nullptr;
    return AppendDevicePathNode(Device, File.Get());
  }
  return nullptr;
}

VOID ReportPath(const CHAR8 *Key, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  ReportLine Line("RESULT");
  Line.Text(Key);
  PoolPtr<CHAR16> Text(Path != nullptr ? DevicePathToText(Path, DEVICE_PATH_MAX_SIZE) : nullptr);
  if (!Text) {
    Line.Text("-");
    return;
  }
  Line.Ucs2(Text.Get(), 4096);
}

// "RESULT <key> <status of reading> <data>" for a global variable.
VOID ReportGlobal(const CHAR8 *Key, const CHAR16 *Name) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Buffer, &Size);
  PoolPtr<UINT8> Owned(static_cast<UINT8 *>(Buffer));
  ReportLine("RESULT").Text(Key).Status(Status).Bytes(Owned.Get(), EFI_ERROR(Status) ? 0 : Size);
}

// "RESULT <key> <numbers...>": the numbers of every stored Boot#### (upper-case hex digits only).
VOID ReportStoredBootNumbers(const CHAR8 *Key) {
  ReportLine Line("RESULT");
  Line.Text(Key);
  CHAR16 Name[512];
  Name[0] = 0;
  EFI_GUID Guid = {};
  for (;;) {
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) {
      // The walk cannot go on past this name: the list would be short, so say so.
      ReportLine("ERROR").Text("variable-walk").Status(Status);
      break;
    }
    if (CompareMem(&Guid, &gEfiGlobalVariableGuid, sizeof(Guid)) != 0 || StrnLen(Name, 9) != 8 ||
        StrnCmp(Name, u"Boot", 4) != 0) {
      continue;
    }
    UINT64 Number = 0;
    bool Hex = true;
    for (UINTN i = 4; i < 8; ++i) {
      CHAR16 C = Name[i];
      if (C >= u'0' && C <= u'9') {
        Number = Number * 16 + (C - u'0');
      } else if (C >= u'A' && C <= u'F') {
        Number = Number * 16 + (C - u'A' + 10);
      } else {
        Hex = false;
      }
    }
    if (Hex) Line.Hex(Number, 4);
  }
}

// Lowest number not in BootOrder.
UINT16 LowestNumberOutsideBootOrder() {
  UINTN Size = 0;
  PoolPtr<UINT16> Order(static_cast<UINT16 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  for (UINT32 Candidate = 0; Candidate < 0xFFFF; ++Candidate) {
    bool Used = false;
    for (UINTN i = 0; Order && i < Size / sizeof(UINT16); ++i) Used = Used || Order.Get()[i] == Candidate;
    if (!Used) return static_cast<UINT16>(Candidate);
  }
  return 0xFFFF;
}

EFI_STATUS InitOption(BOOT_LOAD_OPTION *Option, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path,
                      const CHAR16 *Options) {
  return InitializeLoadOption(Option, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, Description,
                              Path, reinterpret_cast<const UINT8 *>(Options), static_cast<UINT32>(StrSize(Options)),
                              nullptr);
}

// The vendor lists a platform's boot-order pass leaves behind, which the boot policy reads: UEFI
// mode on with Number (when given) listed and enabled, legacy mode off, removable and USB boot
// allowed.
EFI_STATUS WriteVendorLists(const UINT16 *Number) {
  BOOT_ORDER_LIST Uefi;
  ZeroMem(&Uefi, sizeof(Uefi));
  if (Number != nullptr) {
    Uefi.Count = 1;
    Uefi.Sequence[0] = 1;
    Uefi.SetEntryAt(0, *Number);
    Uefi.Enabled[0] = 1;
  }
  Uefi.ModeEnabled = 1;
  EFI_STATUS Status = WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi);
  BOOT_ORDER_LIST Legacy;
  ZeroMem(&Legacy, sizeof(Legacy));
  if (!EFI_ERROR(Status)) Status = WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy);
  ZQ_BOOT_OPTIONS Options;
  ZeroMem(&Options, sizeof(Options));
  Options.RemovableBoot = 1;
  Options.UsbBoot = 1;
  if (!EFI_ERROR(Status)) {
    Status = gRT->SetVariable(ZQ_BOOT_OPTIONS_NAME, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, sizeof(Options),
                              &Options);
  }
  if (!EFI_ERROR(Status) && !LoadVendorLists(TRUE)) Status = EFI_NOT_FOUND;
  ReportLine("RESULT").Text("vendor.lists").Status(Status);
  return Status;
}

// Step 1: a stored option booted through BootNext.
EFI_STATUS BootStoredOption() {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(LoaderPath(kLoaderFile));
  ReportPath("loader.path", Path.Get());
  if (!Path) return EFI_NOT_FOUND;

  LoadOptionRecord Written;
  EFI_STATUS Status = InitOption(Written.Get(), u"ZQ VM Test Loader", Path.Get(), kStoredOptions);
  if (!EFI_ERROR(Status)) Status = AddLoadOptionVariable(Written.Get(), LOAD_OPTION_POSITION_LAST);
  ReportLine("RESULT").Text("stored").Status(Status).Hex(Written->OptionNumber, 4);
  if (EFI_ERROR(Status)) return Status;
  const UINT16 Number = static_cast<UINT16>(Written->OptionNumber);
  Status = WriteVendorLists(&Number);
  if (EFI_ERROR(Status)) return Status;
  Status = WriteBootNext(Number);
  ReportGlobal("bootnext.before", EFI_BOOT_NEXT_VARIABLE_NAME);
  if (EFI_ERROR(Status)) return Status;

  LoadOptionRecord Record;
  Status = Record.Load(Number);
  ReportLine("RESULT").Text("record").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  BootWithScreenPreparation(Record.Get());
  ReportLine("RESULT").Text("boot.stored").Status(Record->Status);
  ReportGlobal("bootnext.after", EFI_BOOT_NEXT_VARIABLE_NAME);
  ReportGlobal("bootcurrent.after.stored", EFI_BOOT_CURRENT_VARIABLE_NAME);
  return EFI_SUCCESS;
}

// Step 2: an option that is not stored, with a decoy Boot#### outside BootOrder.
EFI_STATUS BootUnstoredOption() {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(LoaderPath(kAbortFile));
  ReportPath("abort.path", Path.Get());
  if (!Path) return EFI_NOT_FOUND;

  LoadOptionRecord Decoy;
  EFI_STATUS Status = InitOption(Decoy.Get(), u"ZQ VM Decoy", Path.Get(), u"zq-decoy");
  const UINT16 DecoyNumber = LowestNumberOutsideBootOrder();
  Decoy->OptionNumber = DecoyNumber;
  if (!EFI_ERROR(Status)) Status = WriteLoadOptionVariable(Decoy.Get());
  ReportLine("RESULT").Text("decoy").Status(Status).Hex(DecoyNumber, 4);
  if (EFI_ERROR(Status)) return Status;
  ReportGlobal("bootorder.unstored", EFI_BOOT_ORDER_VARIABLE_NAME);
  ReportStoredBootNumbers("stored.before.unstored");

  LoadOptionRecord Unstored;
  Status = InitOption(Unstored.Get(), u"ZQ VM Unstored", Path.Get(), kUnstoredOptions);
  ReportLine("RESULT").Text("unstored.init").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  BootWithScreenPreparation(Unstored.Get());
  ReportLine("RESULT").Text("boot.unstored").Status(Unstored->Status);
  ReportGlobal("bootcurrent.after.unstored", EFI_BOOT_CURRENT_VARIABLE_NAME);
  ReportGlobal("bootorder.after", EFI_BOOT_ORDER_VARIABLE_NAME);
  return EFI_SUCCESS;
}

// Boots an option that is not stored for the loader at File on the loader disk; Key names it.
EFI_STATUS BootLoaderFile(const CHAR8 *Key, const CHAR16 *File, const CHAR16 *Options) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(LoaderPath(File));
  ReportPath(Key, Path.Get());
  if (!Path) return EFI_NOT_FOUND;
  LoadOptionRecord Option;
  EFI_STATUS Status = InitOption(Option.Get(), u"ZQ VM Secure Boot Loader", Path.Get(), Options);
  if (EFI_ERROR(Status)) return Status;
  BootWithScreenPreparation(Option.Get());
  ReportLine("RESULT").Text(Key).Text("boot").Status(Option->Status);
  return EFI_SUCCESS;
}

// Step 3: a short-form option (the partition's hard-drive node and the file, nothing before): the
// library expands it, and the loader sees the whole path.
EFI_STATUS BootShortFormOption() {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(LoaderPath(kLoaderFile));
  if (!Path) return EFI_NOT_FOUND;
  const EFI_DEVICE_PATH_PROTOCOL *HardDrive = nullptr;
  for (DevicePathNode N(Path.Get(), DEVICE_PATH_MAX_SIZE); N.IsValid() && !N.IsEnd(); N = N.Next()) {
    if (N.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
      HardDrive = N.Raw();
      break;
    }
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Short(HardDrive != nullptr ? DuplicateDevicePath(HardDrive) : nullptr);
  ReportPath("shortform.path", Short.Get());
  if (!Short) return EFI_NOT_FOUND;
  LoadOptionRecord Option;
  EFI_STATUS Status = InitOption(Option.Get(), u"ZQ VM Short Form", Short.Get(), u"zq-short-form");
  if (EFI_ERROR(Status)) return Status;
  BootWithScreenPreparation(Option.Get());
  ReportLine("RESULT").Text("boot.shortform").Status(Option->Status);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunSecureBoot(const ScenarioConfig &Config) {
  (void)Config;
  ReportGlobal("secureboot", u"SecureBoot");
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  for (DriverRun &Run : Runs) LoadAndStartDriver(Run);
  EFI_STATUS Status = InstallKeyPromptConsole();
  ReportLine("RESULT").Text("prompt.install").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  ConnectEverything();
  // The policy's lists: UEFI mode on, no option listed.
  Status = WriteVendorLists(nullptr);
  if (EFI_ERROR(Status)) return Status;
  Status = BootLoaderFile("unsigned", u"\\EFI\\ZQ\\UNSIGNED.EFI", u"zq-unsigned");
  if (!EFI_ERROR(Status)) Status = BootLoaderFile("signed", u"\\EFI\\ZQ\\SIGNED.EFI", u"zq-signed");
  ReportGlobal("bootcurrent.after", EFI_BOOT_CURRENT_VARIABLE_NAME);
  return Status;
}

EFI_STATUS RunBootOption(const ScenarioConfig &Config) {
  (void)Config;
  // OVMF connects only what its own boot needs; the loader's disk must be connected first.
  ConnectEverything();
  ReportGlobal("bootcurrent.start", EFI_BOOT_CURRENT_VARIABLE_NAME);
  // The timer guard on a port with no timer behind it: it must give up, not hang the boot.
  const UINT32 Port = IoRead32(BOOT_TIMER_GUARD_PORT);
  ReportLine("RESULT").Text("timer.guard").Hex(Port, 8).Decimal(WaitForBootTimerWindow());
  EFI_STATUS Status = BootStoredOption();
  if (!EFI_ERROR(Status)) Status = BootUnstoredOption();
  if (!EFI_ERROR(Status)) Status = BootShortFormOption();
  ReportStoredBootNumbers("stored.after");
  return Status;
}

}  // namespace vm
