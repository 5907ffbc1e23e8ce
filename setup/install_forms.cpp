// Configurator start-up: the four form sets with their access instances and device paths, the
// message copy of the string package, the published protocols, and the display-control variables.
#include "interfaces/setup_platform_points.h"
#include "interfaces/setup_smm_requests.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/ifr_builder.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "setup/forms/form_sets.h"
#include "setup/forms/setup_strings.h"

// Brings the forms up at boot and publishes the state they read. InstallSetupForms allocates the
// instance array, builds one string package buffer, and has InstallFormSet register each form set
// on a handle of its own; it then publishes two protocols, writes the display variables and arms
// two events. gConfigurator carries the instances, the HII database pointer and the cached
// platform-info protocol between these steps, so the database pointer has to be set before
// installation starts. PlatformSupport is written twice: in full at start-up, then two of its
// bytes again at the end of DXE.
CONFIGURATOR_STATE gConfigurator;

// Overwrites the pointers with zeros and frees nothing they refer to.
VOID ResetConfiguratorState() { ZeroMem(&gConfigurator, sizeof gConfigurator); }

namespace {

// Without the non-volatile attribute these variables vanish at reset, so each boot has to write
// them again.
constexpr UINT32 kDisplayAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The instance's device path: a hardware vendor node with the form-set GUID, then the end node.
#pragma pack(push, 1)
struct FORM_SET_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// 20 bytes of vendor node plus 4 of end node; padding between them would break the walk from node
// to node, which relies on the stored lengths.
static_assert(sizeof(FORM_SET_DEVICE_PATH) == 24);

// Node lengths are stored low byte first, and both fit in one byte, hence the 0 that follows them.
// The GUID stays empty here and is filled in per form set.
constexpr FORM_SET_DEVICE_PATH kDevicePathTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}}};

// HiiAddPackages: a package list of the string packages and (when given) one form package.
EFI_HII_HANDLE AddPackages(const EFI_GUID &ListGuid, EFI_HANDLE DriverHandle, const PoolBuffer &Strings,
                           const PoolBuffer *Forms) {
  // An empty string buffer, as after a failed string build, yields a null handle instead of a
  // package list.
  if (gConfigurator.HiiDatabase == nullptr || !Strings) return nullptr;
  const VOID *Packages[2] = {Strings.Data(), Forms != nullptr ? Forms->Data() : nullptr};
  const UINTN Sizes[2] = {Strings.Size(), Forms != nullptr ? Forms->Size() : 0};
  // List is released on return, including after success, because the database keeps its own copy
  // of the packages.
  PoolBuffer List;
  if (EFI_ERROR(BuildPackageList(ListGuid, Packages, Sizes, Forms != nullptr ? 2 : 1, &List))) return nullptr;
  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(gConfigurator.HiiDatabase->NewPackageList(
          gConfigurator.HiiDatabase, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()),
          DriverHandle, &Handle)))
    return nullptr;
  return Handle;
}

// Registers one form set. The handle with the device path and config access comes first, because
// the package list is then added under that driver handle.
EFI_STATUS InstallFormSet(UINTN Index, const PoolBuffer &Strings) {
  CONFIG_ACCESS_INSTANCE &I = gConfigurator.Instances[Index];
  const FORM_SET_DATA &Data = *gSetupFormSets[Index];
  // Each instance needs its own pool copy: the handle database keeps the pointer while the
  // protocol is installed, and the GUID makes the path unique. It must be patched in before the
  // install, since a device path that already exists is refused.
  auto *Path = static_cast<FORM_SET_DEVICE_PATH *>(AllocateCopyPool(sizeof kDevicePathTemplate, &kDevicePathTemplate));
  if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(&Path->Vendor.Guid, Data.Guid, sizeof(EFI_GUID));
  I.Signature = CONFIG_ACCESS_INSTANCE_SIGNATURE;
  I.ConfigAccess.ExtractConfig = ExtractConfig;
  I.ConfigAccess.RouteConfig = RouteConfig;
  I.ConfigAccess.Callback = Callback;
  I.FormSetGuid = *Data.Guid;
  // DriverHandle is still null from the zeroed allocation, so this call creates a new handle and
  // stores it in the instance.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&I.DriverHandle, &gEfiDevicePathProtocolGuid, Path,
                                                             &gEfiHiiConfigAccessProtocolGuid, &I.ConfigAccess,
                                                             nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Path);  // not installed: nobody else holds it
    return Status;
  }
  PoolBuffer Forms;
  Status = BuildFormPackage(Data, &Forms);
  if (EFI_ERROR(Status)) return Status;
  I.HiiHandle = AddPackages(I.FormSetGuid, I.DriverHandle, Strings, &Forms);
  // AddPackages reports failure only as null, so whatever its cause it becomes
  // EFI_OUT_OF_RESOURCES here.
  return I.HiiHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// The status is dropped, so a failed write does not stop the start-up sequence.
VOID WriteDisplayVariable(const CHAR16 *Name, const VOID *Data, UINTN Size) {
  gRT->SetVariable(const_cast<CHAR16 *>(Name), &gVendorVariableGuid, kDisplayAttributes, Size, const_cast<VOID *>(Data));
}

// SetupMemFlags byte 3: 1 when HddOptions exists and its byte 0 is 2.
UINT8 HddOptionsMode() {
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // Size query: with no room, an existing variable answers EFI_BUFFER_TOO_SMALL and sets Size. Any
  // other status counts as absent, and the Size check keeps byte 0 readable below.
  if (gRT->GetVariable(const_cast<CHAR16 *>(u"HddOptions"), &gVendorVariableGuid, &Attributes, &Size, nullptr) !=
          EFI_BUFFER_TOO_SMALL ||
      Size == 0)
    return 0;
  PoolBuffer Copy;
  if (!Copy.Allocate(Size)) return 0;
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"HddOptions"), &gVendorVariableGuid, &Attributes, &Size,
                                 Copy.Data())))
    return 0;
  return Copy.Data()[0] == 2 ? 1 : 0;
}

VOID WriteDisplayControlVariables() {
  UINT8 Misc[SETUP_MISC_MEM_FLAGS_SIZE] = {};
  WriteDisplayVariable(u"SetupMiscMemFlags", Misc, sizeof Misc);

  UINT8 Mem[SETUP_MEM_FLAGS_SIZE] = {};
  Mem[3] = HddOptionsMode();
  WriteDisplayVariable(u"SetupMemFlags", Mem, sizeof Mem);

  UINT8 Security[SECURITY_MEM_FLAGS_SIZE] = {};
  // Byte 7 stays 0 when the protocol is not present.
  if (auto *Skip = LocateProtocolInterface<AUTH_SKIP_QUERY_PROTOCOL>(gAuthSkipQueryProtocolGuid))
    Security[7] = Skip->ShouldSkip() ? 1 : 0;
  Security[9] = 1;
  WriteDisplayVariable(u"SecurityMemFlags", Security, sizeof Security);

  // Zeroed at every start: a read with no room succeeds only for an empty variable.
  struct {
    const CHAR16 *Name;
    UINTN Size;
  } const Zeroed[] = {{u"MudAndSysIdsDisplay", MUD_AND_SYS_IDS_DISPLAY_SIZE},
                      {u"RestoreApplyDisplay", RESTORE_APPLY_DISPLAY_SIZE},
                      {u"PwDisplay", PW_DISPLAY_SIZE}};
  for (const auto &Z : Zeroed) {
    UINTN Size = 0;
    UINT32 Attributes = 0;
    UINT8 Probe = 0;
    if (gRT->GetVariable(const_cast<CHAR16 *>(Z.Name), &gVendorVariableGuid, &Attributes, &Size, &Probe) ==
        EFI_SUCCESS)
      continue;
    UINT8 Zero[4] = {};
    WriteDisplayVariable(Z.Name, Zero, Z.Size);
  }
}

// The settings variables that only these forms define get their defaults when they are missing, so
// that the browser can read and save them (RouteConfig never creates a variable).
VOID CreateMissingFormSettings() {
  struct {
    const FORM_SET_DATA *FormSet;
    EFI_VARSTORE_ID Store;
    const CHAR16 *Name;
    UINTN Size;
  } const Settings[] = {{&gAdvancedFormSet, store::ADVANCED_OPTIONS, u"ZQ_AdvancedOptions", ADVANCED_OPTIONS_SIZE},
                        {&gMainFormSet, store::UPDATE_OPTIONS, u"ZQ_UpdateOptions", UPDATE_OPTIONS_SIZE},
                        {&gSecurityFormSet, store::DRIVE_OPTIONS, u"ZQ_DriveOptions", DRIVE_OPTIONS_SIZE}};
  for (const auto &S : Settings) {
    UINTN Size = 0;
    UINT32 Attributes = 0;
    // Only EFI_NOT_FOUND leads to a write. An existing variable answers EFI_BUFFER_TOO_SMALL to
    // this zero-size read, so saved settings are left alone, as they are on any other error.
    if (gRT->GetVariable(const_cast<CHAR16 *>(S.Name), &gVendorVariableGuid, &Attributes, &Size, nullptr) !=
        EFI_NOT_FOUND)
      continue;
    UINT8 Block[ADVANCED_OPTIONS_SIZE];
    // Block has the size of the first entry; the size check keeps a larger entry added to the
    // table from overrunning it.
    if (S.Size > sizeof Block || EFI_ERROR(BuildDefaultBlock(*S.FormSet, S.Store, Block, S.Size))) continue;
    gRT->SetVariable(const_cast<CHAR16 *>(S.Name), &gVendorVariableGuid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, S.Size,
                     Block);
  }
}

PLATFORM_INFO_PROTOCOL *PlatformInfo() {
  // Only a successful lookup is cached, so a protocol installed later can still be found by the
  // refresh at the end of DXE.
  if (gConfigurator.PlatformInfo == nullptr)
    gConfigurator.PlatformInfo = LocateProtocolInterface<PLATFORM_INFO_PROTOCOL>(gPlatformInfoProtocolGuid);
  return gConfigurator.PlatformInfo;
}

// Record is zeroed first, so it has defined contents even when the protocol is missing and
// EFI_NOT_FOUND comes back.
EFI_STATUS ReadPlatformInfo(UINT8 (&Record)[PLATFORM_INFO_RECORD_SIZE]) {
  ZeroMem(Record, sizeof Record);
  PLATFORM_INFO_PROTOCOL *Info = PlatformInfo();
  return Info != nullptr ? Info->GetPlatformInfo(Record) : EFI_NOT_FOUND;
}

}  // namespace

// Writes the variable even when no platform record can be read; it is then all zeros but has its
// full size, which RefreshPlatformSupport requires.
VOID BuildPlatformSupport() {
  UINT8 Support[PLATFORM_SUPPORT_SIZE] = {};
  UINT8 I[PLATFORM_INFO_RECORD_SIZE];
  if (!EFI_ERROR(ReadPlatformInfo(I))) {
    // Destination byte <- record byte.
    static constexpr UINT8 kMap[][2] = {{0, 6},   {1, 7},   {7, 8},   {8, 0},   {9, 1},   {11, 2},  {12, 3},
                                        {14, 4},  {15, 5},  {28, 20}, {29, 21}, {30, 22}, {31, 23}, {33, 25},
                                        {34, 26}, {35, 27}, {36, 29}, {37, 30}, {38, 31}};
    for (const auto &M : kMap) Support[M[0]] = I[M[1]];
    // A contiguous run: record bytes 9 to 19 land in bytes 16 to 26, so B = 10 copies byte 19 to
    // byte 26. Byte 27 comes from the SMM request, and the map resumes at 28.
    for (UINTN B = 0; B <= 10; ++B) Support[16 + B] = I[9 + B];
    PLATFORM_STATE_REQUEST State = {PLATFORM_STATE_SELECT_STATE, 0};
    SmmRequest(gPlatformStateSmmRequestGuid, &State, sizeof State);
    Support[27] = State.Answer;
  }
  WriteDisplayVariable(u"PlatformSupport", Support, sizeof Support);
}

// Updates two bytes from a fresh platform record and keeps the rest as stored. Byte 32 is not set
// by BuildPlatformSupport and stays 0 until this runs; byte 37 is read again from the same record
// byte, 30.
VOID EFIAPI RefreshPlatformSupport(EFI_EVENT Event, VOID *Context) {
  // The spare byte exposes a variable that is one byte too long: it reads successfully but fails
  // the size comparison. Longer ones fail the read itself.
  UINT8 Support[PLATFORM_SUPPORT_SIZE + 1];
  UINTN Size = sizeof Support;
  UINT32 Attributes = 0;
  UINT8 I[PLATFORM_INFO_RECORD_SIZE];
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformSupport"), &gVendorVariableGuid, &Attributes,
                                  &Size, Support)) &&
      Size == PLATFORM_SUPPORT_SIZE && !EFI_ERROR(ReadPlatformInfo(I))) {
    Support[32] = I[24];
    Support[37] = I[30];
    WriteDisplayVariable(u"PlatformSupport", Support, PLATFORM_SUPPORT_SIZE);
  }
  // Closing its own event makes this a one-time refresh; InstallSetupForms keeps no copy of the
  // event handle.
  gBS->CloseEvent(Event);
}

EFI_STATUS InstallSetupForms() {
  // Zeroed memory matters, because InstallFormSet relies on null driver handles. The array is not
  // freed here: the installed config access protocols and the SATA event context point into it.
  gConfigurator.Instances =
      static_cast<CONFIG_ACCESS_INSTANCE *>(AllocateZeroPool(SETUP_FORM_SET_COUNT * sizeof(CONFIG_ACCESS_INSTANCE)));
  if (gConfigurator.Instances == nullptr) return EFI_OUT_OF_RESOURCES;

  PoolBuffer Strings;
  EFI_STATUS Status = BuildSetupStringPackages(&Strings);
  // The first failure ends the loop, leaving later form sets uninstalled, and Status keeps that
  // error until it is returned after the common steps.
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < SETUP_FORM_SET_COUNT; ++Index)
    Status = InstallFormSet(Index, Strings);

  // Whatever happened above: the message copy, the published protocols, the display variables.
  gConfigurator.MessageHandle = AddPackages(gSetupMessagePackageListGuid, nullptr, Strings, nullptr);
  // The string packages are shared by all the form sets and the message copy, so they can be
  // released only now.
  Strings.Reset();
  EFI_HANDLE Published = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Published, &gSetupFormHostProtocolGuid, const_cast<SETUP_FORM_HOST_PROTOCOL *>(&gSetupFormHost),
                                         &gSetupStringIndexProtocolGuid,
                                         const_cast<SETUP_STRING_INDEX_PROTOCOL *>(&gSetupStringIndex), nullptr);
  BuildPlatformSupport();
  WriteDisplayControlVariables();
  CreateMissingFormSettings();
  // After a form set failure neither event is created, so PlatformSupport keeps its start-up
  // contents.
  if (EFI_ERROR(Status)) return Status;

  EFI_EVENT SataEvent = nullptr;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FillSystemInformation, gConfigurator.Instances, &SataEvent);
  if (!EFI_ERROR(Status)) {
    VOID *Registration = nullptr;
    // The event is signalled when the SATA policy protocol gets installed, and
    // FillSystemInformation then receives the instance array as its context.
    Status = gBS->RegisterProtocolNotify(&gSataPolicyPointProtocolGuid, SataEvent, &Registration);
  }
  if (EFI_ERROR(Status)) return Status;
  EFI_EVENT EndOfDxe = nullptr;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RefreshPlatformSupport, nullptr,
                            &gEfiEndOfDxeEventGroupGuid, &EndOfDxe);
}
