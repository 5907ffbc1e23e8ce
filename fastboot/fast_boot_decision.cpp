// QuickStart's fast-boot decision, the power-on password check, the SATA-port publication and the
// boot-status record (see fast_boot_decision.h).
#include "fastboot/fast_boot_decision.h"

#include "bootmanager/cmos.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "fastboot/fast_boot_attempt.h"
#include "fastboot/quickstart_state.h"
#include "interfaces/credential_store.h"
#include "interfaces/platform_moments.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/pcd.h"
#include "platform/services.h"
#include "platform/trace.h"

namespace {

// Creates a protocol notification at TPL_CALLBACK; Signal runs it once right away (it then finds
// the protocol when it is already there).
EFI_STATUS WatchProtocol(const EFI_GUID &Guid, EFI_EVENT_NOTIFY Function, BOOLEAN Signal, QUICKSTART_NOTIFY *Notify) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Function, nullptr, &Event);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->RegisterProtocolNotify(&Guid, Event, &Notify->Registration);
  if (EFI_ERROR(Status)) {
    // Notify does not hold the event yet, so nothing else could close it after a failed
    // registration.
    gBS->CloseEvent(Event);
    return Status;
  }
  // The event must be stored before it is signalled. SignalEvent can run the function at once when
  // the caller is below TPL_CALLBACK, and that function closes its event through Notify->Event.
  // Stored later, the event would still be null there and would stay open.
  Notify->Event = Event;
  if (Signal) gBS->SignalEvent(Event);
  return EFI_SUCCESS;
}

// Closes a notification's event (once; a direct call has none).
VOID CloseNotify(QUICKSTART_NOTIFY *Notify) {
  // RecordFastBootStatus is also called directly by DecideFastBoot, before any event exists for
  // it; the null test makes that call harmless.
  if (Notify->Event != nullptr) gBS->CloseEvent(Notify->Event);
  Notify->Event = nullptr;
}

// A variable of exactly Size bytes into Buffer; FALSE when absent, of another size, or unreadable.
BOOLEAN ReadExact(const CHAR16 *Name, const EFI_GUID &Guid, VOID *Buffer, UINTN Size) {
  // Got goes in as the room and comes back as the variable's size. A larger variable fails with
  // EFI_BUFFER_TOO_SMALL, while a shorter one succeeds, so the size has to be compared too: a
  // 4-byte variable read for 8 bytes returns Got = 4 and gives FALSE.
  UINTN Got = Size;
  return !EFI_ERROR(gRT->GetVariable(Name, &Guid, nullptr, &Got, Buffer)) && Got == Size ? TRUE : FALSE;
}

// The first byte of a variable of any size; FALSE when it cannot be read or is empty.
BOOLEAN ReadFirstByte(const CHAR16 *Name, const EFI_GUID &Guid, UINT8 *Byte) {
  UINTN Size = 0;
  PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &Guid, &Size)));
  if (!Data || Size == 0) return FALSE;
  *Byte = Data[0];
  return TRUE;
}

// Sets the bit by read, OR and write, so the other flags in the same CMOS byte survive.
// EvaluateFullBootReason tests this bit on the next boot.
VOID ArmFastBoot() {
  WriteCmosByte(CMOS_FAST_BOOT_FLAGS,
                static_cast<UINT8>(ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS) | CMOS_FAST_BOOT_ARMED));
}

// The HBA port of the option when it is a fixed disk behind a SATA node.
BOOLEAN SataPortOfFixedDisk(const BOOT_LOAD_OPTION *Option, UINT16 *Port) {
  // The class test keeps out other devices on a SATA port, such as an optical drive, whose path
  // would also hold a SATA node.
  if (Option->FilePath == nullptr || GetTagDeviceClass(Option->Tag) != DEVICE_CLASS_FIXED_BLOCK) return FALSE;
  for (DevicePathNode N(Option->FilePath, DevicePathSize(Option->FilePath)); N.IsValid() && !N.IsEnd(); N = N.Next()) {
    if (!N.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP)) continue;
    const SATA_DEVICE_PATH *Sata = N.As<SATA_DEVICE_PATH>();
    if (Sata == nullptr) return FALSE;
    *Port = ReadUnaligned16(&Sata->HBAPortNumber);
    return TRUE;
  }
  return FALSE;
}

// Looks for the node anywhere in the path, not just at its start, so a full path with a partition
// node answers TRUE as well as a short-form one.
BOOLEAN HasHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (DevicePathNode N(Path, DevicePathSize(Path)); N.IsValid() && !N.IsEnd(); N = N.Next()) {
    if (N.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return TRUE;
  }
  return FALSE;
}

// The SATA port of stored option Number, or of its vendor copy when the option is short-form.
BOOLEAN SataPortOfEntry(UINT16 Number, UINT16 *Port) {
  LoadOptionRecord Option;
  if (EFI_ERROR(Option.Load(Number))) return FALSE;
  // The option's own path comes first. A path that starts at the partition has no SATA node, so
  // its port can only come from the vendor copy read below.
  if (SataPortOfFixedDisk(Option.Get(), Port)) return TRUE;
  if (Option->FilePath == nullptr || !HasHardDriveNode(Option->FilePath)) return FALSE;
  CHAR16 BackupName[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(Number, BackupName);
  BOOT_LOAD_OPTION Copy;
  if (EFI_ERROR(ReadLoadOptionVariable(BackupName, &gVendorVariableGuid, &Copy))) return FALSE;
  // Port is filled in before the copy is released, and the result is held in Found so that both
  // outcomes go through the release.
  const BOOLEAN Found = SataPortOfFixedDisk(&Copy, Port);
  ReleaseLoadOption(&Copy);
  return Found;
}

// The reason as the decision's trace line gives it.
const CHAR8 *FullBootReasonText(FULL_BOOT_REASON Reason) {
  switch (Reason) {
    case FullBootNotDemanded: return "fast boot allowed: no test demands a full boot";
    case FullBootFastBootNotEnabled: return "full boot: fast boot is not enabled in ZQ_BootOptions";
    case FullBootHotKeyScanCode: return "full boot: a hot key (scan code) is pending in CMOS";
    case FullBootHotKeyCharacter: return "full boot: a hot key (character) is pending in CMOS";
    case FullBootPlatformStatus: return "full boot: the platform status byte in CMOS asks for one";
    case FullBootRequiredBySetup: return "full boot: setup requires one (ZQ_BootOptions)";
    case FullBootFirmwareUiRequested: return "full boot: OsIndications asks for the firmware user interface";
    case FullBootNotArmed: return "full boot: fast boot was not armed by the last boot";
    case FullBootMpmPhysicalPresence: return "full boot: MpmResetPhysicalPresence is set";
    case FullBootSmcPhysicalPresence: return "full boot: SmcPhysicalPresence is set";
  }
  return "full boot: unknown reason";
}

VOID InstallFastBootService() {
  // Both slots are filled before the protocol is installed, because a driver notified of the
  // installation may call them at once. The structure sits in gQuickStart since its address stays
  // published after this function returns.
  gQuickStart.Service.TryFastBoot = TryFastBoot;
  gQuickStart.Service.IsFastBootActive = FastBootServiceIsActive;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(InstallProtocolOnHandle(&Handle, gFastBootServiceProtocolGuid, &gQuickStart.Service))) return;
  gQuickStart.ServiceHandle = Handle;
  // Not signalled here: PublishFastBootSataPort does not check that the policy point exists, so a
  // signal at registration would run it too early.
  WatchProtocol(gSataPolicyPointProtocolGuid, PublishFastBootSataPort, /* Signal */ FALSE,
                &gQuickStart.SataPolicyPoint);
}

}  // namespace

// Each test returns on its hit, so the lowest-numbered reason is reported when several apply: a
// pending scan code with fast boot unarmed gives FullBootHotKeyScanCode, not FullBootNotArmed.
FULL_BOOT_REASON EvaluateFullBootReason() {
  // ZQ_BootOptions is read once: tests 1 and 5 look at the same snapshot.
  ZQ_BOOT_OPTIONS Options;
  // Options is looked at only after a successful read; a failed read counts as not enabled and so
  // leads to a full boot.
  if (EFI_ERROR(ReadBootOptions(&Options)) || !Options.FastBootEnabled()) return FullBootFastBootNotEnabled;
  if (ReadCmosByte(CmosUpperBank, CMOS_HOTKEY_SCAN) != 0) return FullBootHotKeyScanCode;
  if (ReadCmosByte(CmosUpperBank, CMOS_HOTKEY_CHAR) != 0) return FullBootHotKeyCharacter;
  if ((ReadCmosByte(CmosLowerBank, CMOS_PLATFORM_STATUS) & CMOS_PLATFORM_STATUS_FULL_BOOT) != 0)
    return FullBootPlatformStatus;
  if (Options.IsFullBootRequired()) return FullBootRequiredBySetup;
  UINT64 Indications = 0;
  if (ReadExact(OS_INDICATIONS_NAME, gEfiGlobalVariableGuid, &Indications, sizeof(Indications)) &&
      (Indications & OS_INDICATIONS_BOOT_TO_FW_UI) != 0)
    return FullBootFirmwareUiRequested;
  // RecordFastBootStatus sets this bit at the boot status point. TryFastBoot clears it when its
  // attempts come back without a boot, so the next boot is a full one unless the bit is armed
  // again.
  if ((ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS) & CMOS_FAST_BOOT_ARMED) == 0) return FullBootNotArmed;
  UINT8 Mpm = 0;
  // The result can be ignored because Mpm starts at 0: an absent variable, or one longer than a
  // byte, leaves it so and counts as not set.
  ReadExact(MPM_PHYSICAL_PRESENCE_NAME, gMpmPhysicalPresenceVariableGuid, &Mpm, sizeof(Mpm));
  if (Mpm != 0) return FullBootMpmPhysicalPresence;
  UINT8 Smc = 0;
  if (ReadFirstByte(SMC_PHYSICAL_PRESENCE_NAME, gVendorVariableGuid, &Smc) && Smc != 0)
    return FullBootSmcPhysicalPresence;
  return FullBootNotDemanded;
}

EFI_STATUS ScheduleFastBootDecision() {
  return WatchProtocol(gEfiVariableArchProtocolGuid, DecideFastBoot, /* Signal */ TRUE, &gQuickStart.VariableArch);
}

VOID EFIAPI DecideFastBoot(EFI_EVENT, VOID *) {
  if (!IsProtocolInstalled(gEfiVariableArchProtocolGuid)) return;  // the notification stays armed
  // Closed before the work starts, so a later installation of the protocol cannot run the decision
  // a second time.
  CloseNotify(&gQuickStart.VariableArch);

  const FULL_BOOT_REASON Reason = EvaluateFullBootReason();
  if (Reason == FullBootNotDemanded && !IsFastBootActive())
    TraceInfo("decision: full boot: the full-boot marker is installed already");
  else
    TraceInfo("decision: %a", FullBootReasonText(Reason));
  // The marker has to be in place before IsFastBootActive is asked below. Asking again, instead of
  // testing Reason, also respects a marker that was there before this decision.
  if (Reason != FullBootNotDemanded) InstallFullBootMarker();
  if (IsFastBootActive()) {
    WatchProtocol(gCredentialStoreProtocolGuid, CheckPowerOnPassword, /* Signal */ TRUE,
                  &gQuickStart.CredentialStore);
    InstallFastBootService();
  }
  // Done in full boots too, since the status and the arming are needed either way. A protocol
  // notification reports only later installations, so a point that is already there is handled by
  // a direct call.
  if (IsProtocolInstalled(gBootStatusPointProtocolGuid)) {
    RecordFastBootStatus(nullptr, nullptr);
  } else {
    WatchProtocol(gBootStatusPointProtocolGuid, RecordFastBootStatus, /* Signal */ FALSE, &gQuickStart.BootStatusPoint);
  }
}

VOID EFIAPI CheckPowerOnPassword(EFI_EVENT, VOID *) {
  CREDENTIAL_STORE_PROTOCOL *Store = LocateProtocolInterface<CREDENTIAL_STORE_PROTOCOL>(gCredentialStoreProtocolGuid);
  // Signalled at registration, this may run before the store exists; returning before CloseNotify
  // keeps the event for the store's installation.
  if (Store == nullptr) return;
  CloseNotify(&gQuickStart.CredentialStore);
  CREDENTIAL_RECORD Record;
  ZeroMem(&Record, sizeof(Record));
  // Room for exactly one record, passed in and out through Size.
  UINTN Size = sizeof(Record);
  UINTN Count = 0;
  const EFI_STATUS Status = Store->GetRecords(POWER_ON_PASSWORD_RECORD, u"", &Size, &Record, &Count);
  // A store that holds more than one power-on record (EFI_BUFFER_TOO_SMALL for one record's room)
  // has a power-on password as well: the boot must not skip its prompt.
  const BOOLEAN Exists = (!EFI_ERROR(Status) && Count >= 1) || Status == EFI_BUFFER_TOO_SMALL;
  TraceInfo("power-on password check: %a", Exists ? "a power-on password is set, full boot (its prompt must show)"
                                                  : "no power-on password");
  if (Exists) InstallFullBootMarker();
}

VOID EFIAPI RecordFastBootStatus(EFI_EVENT, VOID *) {
  // Read at this moment, not taken from the decision, so a full boot demanded since then by the
  // password check is recorded as 0.
  const UINT8 Value = IsFastBootActive() ? 1 : 0;
  CloseNotify(&gQuickStart.BootStatusPoint);
  SetVariableReportingFailure(FAST_BOOT_STATUS_NAME, &gFastBootStatusVariableGuid, VARIABLE_ATTRIBUTES_VOLATILE,
                              sizeof(Value), &Value);
  // Arms after a full boot as well; otherwise the armed test would demand a full boot every time
  // after the first.
  ArmFastBoot();
  TraceInfo("boot status point: FastBootStatus %u, fast boot armed for the next boot", static_cast<UINT32>(Value));
}

VOID EFIAPI PublishFastBootSataPort(EFI_EVENT, VOID *) {
  CloseNotify(&gQuickStart.SataPolicyPoint);
  // Asked again because CheckPowerOnPassword may have installed the full-boot marker after this
  // notification was registered.
  if (!IsFastBootActive()) return;
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List)) || List.ModeEnabled == 0) return;
  for (UINTN i = 0; i < List.EntryCount(); ++i) {
    UINT16 Port = 0;
    // An entry that cannot be loaded, or that has no fixed SATA disk, is passed over and the next
    // one is tried.
    if (!SataPortOfEntry(List.EntryAt(i), &Port)) continue;
    // The token takes a bit mask, not a port number: port 2 gives 1 << 2 = 4. The & 31 keeps the
    // shift within the 32-bit value, as a shift by 32 or more is undefined.
    PcdSet32(PCD_TOKEN_FAST_BOOT_SATA_PORT, 1u << (Port & 31));
    TraceInfo("fast boot SATA port %u, of Boot%04x (first fixed disk of the UEFI list)", static_cast<UINT32>(Port),
              static_cast<UINT32>(List.EntryAt(i)));
    return;
  }
}
