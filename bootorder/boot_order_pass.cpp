// Sequencer's library start-up, the scheduling of the boot-order pass, the pass itself and the
// order-variable list.
#include "bootorder/boot_order_pass.h"

#include "bootmanager/device_expansion.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/pass_leftovers.h"
#include "bootmanager/platform_variables.h"
#include "bootmanager/unfinished_pass.h"
#include "bootmanager/variable_snapshot.h"
#include "bootorder/boot_order_list.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/reconcile.h"
#include "bootorder/sequencer_state.h"
#include "bootorder/sequencer_strings.h"
#include "bootorder/setup_marshal.h"
#include "bootorder/setup_pages.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace {

struct PassState {
  SEQUENCER_SERVICES Services;
  EFI_EVENT PlatformQueryEvent;
  VOID *PlatformQueryRegistration;
  EFI_EVENT BootStatusPointEvent;
  VOID *BootStatusPointRegistration;
  EFI_HII_HANDLE HiiHandle;
  EFI_STATUS SetupPageArmStatus;  // the first failed registration of the last full pass
};
// Plain data, zero at image load; no constructor runs.
PassState gPass;

template <typename T>
T *LocateOptional(const EFI_GUID &Guid) {
  return LocateProtocolInterface<T>(Guid);
}

// Locates PLATFORM_QUERY_PROTOCOL once it is installed; the event is closed after that.
VOID EFIAPI PlatformQueryInstalled(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  if (gPass.Services.PlatformQuery != nullptr) return;
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformQueryProtocolGuid, gPass.PlatformQueryRegistration, &Interface)) ||
      Interface == nullptr)
    return;
  gPass.Services.PlatformQuery = static_cast<PLATFORM_QUERY_PROTOCOL *>(Interface);
  gBS->CloseEvent(Event);
  gPass.PlatformQueryEvent = nullptr;
}

EFI_STATUS CreateProtocolNotify(const EFI_GUID &Guid, EFI_EVENT_NOTIFY Function, EFI_EVENT *Event,
                                VOID **Registration) {
  EFI_EVENT E = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Function, nullptr, &E);
  if (EFI_ERROR(Status)) return Status;
  VOID *Key = nullptr;
  Status = gBS->RegisterProtocolNotify(&Guid, E, &Key);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(E);
    return Status;
  }
  if (Event != nullptr) *Event = E;
  if (Registration != nullptr) *Registration = Key;
  return EFI_SUCCESS;
}

// ---- Setup pages (bootorder/setup_pages.cpp): the notifications are armed by the pass.
// Arms the build and refresh notifications of one kind's setup page: both or neither (when the
// second registration fails, the first event is closed again). The first failing status.
EFI_STATUS ArmSetupPageNotifications(EFI_EVENT_NOTIFY Build, EFI_EVENT_NOTIFY Refresh) {
  EFI_EVENT BuildEvent = nullptr;
  EFI_STATUS Status = CreateProtocolNotify(gSetupFormBuildEventGuid, Build, &BuildEvent, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Status = CreateProtocolNotify(gSetupFormRefreshEventGuid, Refresh, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(BuildEvent);
    return Status;
  }
  return EFI_SUCCESS;
}

// ---- Fast-boot path ------------------------------------------------------------------------

// A stored marshal as a NUL-terminated string: the variable is outside input, so a text without
// its NUL (or of odd size) is terminated here rather than read past its end.
CHAR16 *ReadStoredMarshal(const CHAR16 *Name) {
  UINTN Size = 0;
  PoolPtr<UINT8> Raw(static_cast<UINT8 *>(GetVariableCopy(Name, &gVendorVariableGuid, &Size)));
  if (!Raw || Size < sizeof(CHAR16)) return nullptr;
  const UINTN Chars = Size / sizeof(CHAR16);
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  CopyMem(Text, Raw.Get(), Chars * sizeof(CHAR16));
  return Text;
}

VOID HandOverStoredMarshal(const CHAR16 *Name, UINT32 StringId) {
  PoolPtr<CHAR16> Text(ReadStoredMarshal(Name));
  if (Text) SetSetupString(StringId, Text.Get());
}

VOID DeliverStoredDisk0Map(const CHAR16 *Name, UINT32 Kind) {
  UINTN Size = 0;
  PoolPtr<UINT8> Record(static_cast<UINT8 *>(GetVariableCopy(Name, &gVendorVariableGuid, &Size)));
  if (Record) DeliverDisk0Map(Record.Get(), Size, Kind);
}

// TRUE when the stored UEFI list holds a user's reordering that a full pass applies.
BOOLEAN UefiReorderPending() {
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List))) return FALSE;
  if (List.Count > BOOT_ORDER_LIST_MAX) List.Count = static_cast<UINT16>(List.EntryCount());
  return NormaliseList(&List);
}

VOID RunFastBootPath() {
  VariableSnapshotScope Snapshot;  // each stored record is read once
  HandOverStoredMarshal(UEFI_STRING_MARSHAL_NAME, SETUP_STRING_ID_UEFI_MARSHAL);
  if (IsProtocolInstalled(gLegacyPresenceProtocolGuid))
    HandOverStoredMarshal(LEGACY_STRING_MARSHAL_NAME, SETUP_STRING_ID_LEGACY_MARSHAL);
  DeliverStoredDisk0Map(ZQ_DISK0_MAP_LEGACY_NAME, DISK0_MAP_KIND_LEGACY);
  DeliverStoredDisk0Map(ZQ_DISK0_MAP_UEFI_NAME, DISK0_MAP_KIND_UEFI);
  SignalOrderDoneEvent(gUefiOrderDoneEventGuid);
  SignalOrderDoneEvent(gLegacyOrderDoneEventGuid);
}

// ---- Full path -----------------------------------------------------------------------------

// Registers the string package list once per boot; a later pass keeps the first handle, so that
// re-installations of the boot status point do not pile up copies in the HII database.
VOID RegisterStringPackages() {
  if (gPass.HiiHandle != nullptr) return;
  if (gPass.Services.HiiDatabase == nullptr)
    gPass.Services.HiiDatabase = LocateOptional<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  EFI_HII_DATABASE_PROTOCOL *Database = gPass.Services.HiiDatabase;
  if (Database == nullptr || Database->NewPackageList == nullptr) return;
  PoolBuffer List;
  if (EFI_ERROR(BuildSequencerStringPackageList(&List))) return;
  EFI_HII_HANDLE Handle = nullptr;
  if (!EFI_ERROR(Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()),
                                          nullptr, &Handle)))
    gPass.HiiHandle = Handle;
}

VOID RunFullPath() {
  // Every variable the pass looks at is read once into the pass's snapshot; writes go through to
  // the store. The copies are dropped when the pass ends.
  VariableSnapshotScope Snapshot;
  BeginSequencerPass();  // the outside services are located once for the whole pass
  // Read before the pass marks itself: the mark a cut-short pass left.
  const UINT8 CutMark = UnfinishedPassMarkValue();
  BeginTrackedPass();  // the next boot is a full one unless this pass ends with every step done
  if (CutMark != 0) CollectPassLeftovers();  // what the cut-short pass left unlisted
  // A pass that applies the user's reordering of the UEFI list says so in its mark, and so does
  // one that finishes such a pass: a pass that finishes it does not follow BootOrder.
  const BOOLEAN ReorderPending = UefiReorderPending();
  if (ReorderPending || CutMark == UNFINISHED_PASS_MARK_REORDER) SetTrackedPassMarkValue(UNFINISHED_PASS_MARK_REORDER);
  if (CutMark == UNFINISHED_PASS_MARK_REORDER && !ReorderPending) NoteCutPassAppliedUserOrder();
  BeginHddpPass();
  RegisterStringPackages();
  ReconcileUefiList();
  const EFI_STATUS Uefi = ArmSetupPageNotifications(BuildUefiPage, RefreshUefiPage);
  ReconcileLegacyList();
  const EFI_STATUS Legacy = ArmSetupPageNotifications(BuildLegacyPage, RefreshLegacyPage);
  gPass.SetupPageArmStatus = EFI_ERROR(Uefi) ? Uefi : Legacy;
  EndHddpPass();
  EndPassLeftovers();
  FlushVariableSnapshot();  // the held orders are written while the pass is still tracked
  EndTrackedPass();
  EndSequencerPass();
}

// ---- Order-variable list -------------------------------------------------------------------

const CHAR16 *const kOrderVariableNames[ORDER_VARIABLE_LIST_COUNT] = {ZQ_UEFI_BOOT_ORDER_NAME,
                                                                      ZQ_LEGACY_BOOT_ORDER_NAME};

}  // namespace

const SEQUENCER_SERVICES &SequencerServices() { return gPass.Services; }

VOID StartSequencerLibrary(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  SEQUENCER_SERVICES &S = gPass.Services;
  S.HiiDatabase = LocateOptional<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  S.PlatformQuery = LocateOptional<PLATFORM_QUERY_PROTOCOL>(gPlatformQueryProtocolGuid);
  if (S.PlatformQuery == nullptr && gBS != nullptr)
    CreateProtocolNotify(gPlatformQueryProtocolGuid, PlatformQueryInstalled, &gPass.PlatformQueryEvent,
                         &gPass.PlatformQueryRegistration);
}

EFI_STATUS ScheduleBootOrderPass() {
  if (gBS == nullptr) return EFI_NOT_READY;
  if (IsProtocolInstalled(gBootStatusPointProtocolGuid)) {
    RunBootOrderPass(nullptr, nullptr);
    return EFI_SUCCESS;
  }
  return CreateProtocolNotify(gBootStatusPointProtocolGuid, RunBootOrderPass, &gPass.BootStatusPointEvent,
                              &gPass.BootStatusPointRegistration);
}

VOID EFIAPI RunBootOrderPass(EFI_EVENT Event, VOID *Context) {
  if (gBS == nullptr) return;
  if (IsFastBootActive())
    RunFastBootPath();
  else
    RunFullPath();
}

EFI_STATUS PublishOrderVariableList() {
  PLATFORM_QUERY_PROTOCOL *Query = gPass.Services.PlatformQuery;
  if (Query == nullptr || Query->PlatformQuery == nullptr ||
      !Query->PlatformQuery(PLATFORM_QUERY_PUBLISH_ORDER_VARIABLES, nullptr, nullptr))
    return EFI_SUCCESS;
  if (IsProtocolInstalled(gEfiDxeSmmReadyToLockProtocolGuid)) return EFI_ACCESS_DENIED;

  // The list is built whole before it is installed: a consumer that walks it must never meet a
  // null entry. Every part is held by an owner until the install succeeds; once installed, the
  // interface lives for the rest of the boot.
  PoolPtr<ORDER_VARIABLE_LIST_PROTOCOL> Header(
      static_cast<ORDER_VARIABLE_LIST_PROTOCOL *>(AllocateZeroPool(sizeof(ORDER_VARIABLE_LIST_PROTOCOL))));
  PoolPtr<ORDER_VARIABLE_ENTRY> Entries(static_cast<ORDER_VARIABLE_ENTRY *>(
      AllocateZeroPool(ORDER_VARIABLE_LIST_COUNT * sizeof(ORDER_VARIABLE_ENTRY))));
  PoolPtr<EFI_GUID> Guids[ORDER_VARIABLE_LIST_COUNT];
  PoolPtr<CHAR16> Names[ORDER_VARIABLE_LIST_COUNT];
  if (!Header || !Entries) return EFI_OUT_OF_RESOURCES;
  for (UINT64 i = 0; i < ORDER_VARIABLE_LIST_COUNT; ++i) {
    Guids[i].Reset(static_cast<EFI_GUID *>(AllocateCopyPool(sizeof(EFI_GUID), &gVendorVariableGuid)));
    Names[i].Reset(static_cast<CHAR16 *>(AllocateCopyPool(StrSize(kOrderVariableNames[i]), kOrderVariableNames[i])));
    if (!Guids[i] || !Names[i]) return EFI_OUT_OF_RESOURCES;
    Entries[i].VendorGuid = Guids[i].Get();
    Entries[i].VariableName = Names[i].Get();
  }
  Header->Count = ORDER_VARIABLE_LIST_COUNT;
  Header->Entries = Entries.Get();
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = InstallProtocolOnHandle(&Handle, gOrderVariableListProtocolGuid, Header.Get());
  if (EFI_ERROR(Status)) return Status;
  Header.Release();
  Entries.Release();
  for (UINT64 i = 0; i < ORDER_VARIABLE_LIST_COUNT; ++i) {
    Guids[i].Release();
    Names[i].Release();
  }
  return EFI_SUCCESS;
}

EFI_HII_HANDLE SequencerHiiHandle() { return gPass.HiiHandle; }

EFI_STATUS SetupPageNotificationStatus() { return gPass.SetupPageArmStatus; }

VOID ResetBootOrderPassState() {
  ZeroMem(&gPass, sizeof(gPass));
  ResetSetupPagesState();
  ResetVariableSnapshot();
}
