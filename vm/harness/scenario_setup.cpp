// Setup under OVMF: Configurator's four form sets and Sequencer's "Boot Options" lists in the
// platform's own HII database, shown by the platform's form browser (EFI_FORM_BROWSER2_PROTOCOL).
//
// Every boot the harness installs the question-callback registry stand-in, loads Configurator and
// Sequencer from \zqvm\drivers, publishes the one-disk inventory of the boot-order scenario, runs
// Sequencer's pass through the boot-status point and then enters setup: it installs
// SETUP_FORM_BUILD_EVENT, whose notification has Sequencer insert both lists into the form.
//
// setup-forms (1 boot): the IFR of the "Boot Options" form as the database now holds it (the
// ordered lists, their entries' texts), each form set shown by SendForm (the host keeps a picture
// and presses Esc), the "Boot Options" form shown the same way, and the round trip of a varstore
// through the platform's config routing: ExtractConfig, RouteConfig of the same answer (nothing
// written), RouteConfig of a changed answer (the variable follows), then the old value back.
//
// setup-reorder (2 boots): boot 0 shows the "Boot Options" form and the host reorders the UEFI
// list and saves with keys; the harness records the SetVariable calls the browser causes. Boot 1
// forces the full pass, which applies the saved order to BootOrder.
//
// setup-front-page (1 boot): the forms installed, then the platform's own boot manager menu
// application (the load option OVMF itself named "UiApp") is started, so that the host can walk
// from the front page to the device manager, which lists form sets by their class GUID.
//
// Report lines:
//   ZQVM SCREEN form <form set> <form id>               the browser is about to draw it
//   ZQVM RESULT sendform <form set> <form id> <status> <action request>
//   ZQVM RESULT orderedlist <question> <options> <text> ...
//   ZQVM RESULT varstore <form set> <name> <size> <ExtractConfig status>
//   ZQVM RESULT extract <status> <varstore bytes match 0|1> <ConfigToBlock status>
//   ZQVM RESULT route.same <status> <SetVariable calls>
//   ZQVM RESULT route.changed <status> <byte after>
//   ZQVM RESULT route.restored <status> <byte after>
//   ZQVM RESULT frontpage.load <option> <status>, frontpage.exit <status>
//   ZQVM RESULT frontpage.advanced.extracts <ExtractConfig calls on "Advanced" while it ran>
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "fakes/question_callback_registry.h"
#include "interfaces/platform_moments.h"
#include "interfaces/setup_form_host.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/hii.h"
#include "platform/hii_forms.h"
#include "platform/ifr_reader.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_hii_config.h"
#include "platform/uefi_hii_database.h"
#include "setup/forms/form_ids.h"
#include "vm/harness/drivers.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"
#include "vm/harness/variable_writes.h"

namespace vm {
namespace {

struct FormSetShown {
  const CHAR8 *Name;
  const EFI_GUID *Guid;
};
// In Configurator's installation order.
constexpr FormSetShown kFormSets[] = {{"UEFI-Drivers", &gSetupUefiDriversFormSetGuid},
                                      {"Advanced", &gSetupAdvancedFormSetGuid},
                                      {"Security", &gSetupSecurityFormSetGuid},
                                      {"Main", &gSetupMainFormSetGuid}};

constexpr UINTN kMaxTextChars = 96;
constexpr UINTN kMaxPackageList = 1024 * 1024;

// ---- Starting the two drivers and entering setup ----------------------------------------------

VOID StartDriver(const CHAR8 *Name, const CHAR16 *File) {
  DriverRun Run = {Name, File, EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr};
  LoadAndStartDriver(Run);
}

}  // namespace

// The platform's boot settings when the store has none (network, removable and USB boot on, fast
// boot off): a platform creates ZQ_BootOptions with its defaults, and the "Boot Options" form
// keeps questions in it (a missing variable cannot be saved).
VOID StorePlatformBootOptionsIfAbsent() {
  UINTN Size = 0;
  PoolPtr<UINT8> Stored(static_cast<UINT8 *>(GetVariableCopy(ZQ_BOOT_OPTIONS_NAME, &gVendorVariableGuid, &Size)));
  if (Stored) return;
  ZQ_BOOT_OPTIONS Options = {};
  Options.NetworkBoot = 1;
  Options.RemovableBoot = 1;
  Options.UsbBoot = 1;
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(ZQ_BOOT_OPTIONS_NAME), &gVendorVariableGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                           EFI_VARIABLE_RUNTIME_ACCESS,
                                       sizeof Options, &Options);
  ReportLine("RESULT").Text("bootoptions.stored").Status(Status);
}

namespace {

// The empty legacy list with the mode off, what setup stores on a platform without legacy boot
// (the pass writes none without a CSM; the form's legacy check box keeps its value there).
VOID StoreLegacyListIfAbsent() {
  BOOT_ORDER_LIST Legacy;
  if (!EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy))) return;
  ZeroMem(&Legacy, sizeof(Legacy));
  ReportLine("RESULT").Text("legacy.stored").Status(WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy));
}

// Everything a person entering setup at the end of this boot would have: the drivers started,
// the pass run, the pages built.
EFI_STATUS PrepareSetup(QuestionCallbackRegistry &Registry, BOOLEAN ForceFullPass) {
  StorePlatformBootOptionsIfAbsent();
  EFI_HANDLE RegistryHandle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&RegistryHandle, &gQuestionCallbackRegistryProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Registry.Protocol());
  ReportLine("RESULT").Text("registry.install").Status(Status);
  StartDriver("Configurator", u"\\zqvm\\drivers\\Configurator.efi");
  StartDriver("Sequencer", u"\\zqvm\\drivers\\Sequencer.efi");
  ReportLine("RESULT").Text("registry.entries").Decimal(Registry.Count());
  if (ForceFullPass) ReportLine("RESULT").Text("marker.forced").Status(InstallFullBootMarker());
  PublishEspInventory();
  EFI_HANDLE Point = nullptr;
  Status = gBS->InstallProtocolInterface(&Point, &gBootStatusPointProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  ReportLine("RESULT").Text("bootstatus.install").Status(Status);
  StoreLegacyListIfAbsent();
  EFI_HANDLE Build = nullptr;
  Status = gBS->InstallProtocolInterface(&Build, &gSetupFormBuildEventGuid, EFI_NATIVE_INTERFACE, nullptr);
  ReportLine("RESULT").Text("setup.build").Status(Status);
  return Status;
}

EFI_HII_HANDLE FormSetHandle(const EFI_GUID &Guid) {
  auto *Host = LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid);
  return Host != nullptr && Host->GetFormSetHiiHandle != nullptr ? Host->GetFormSetHiiHandle(&Guid) : nullptr;
}

// ---- The "Boot Options" form as the database holds it -----------------------------------------

EFI_STATUS ExportPackageList(EFI_HII_HANDLE Handle, PoolBuffer *List) {
  auto *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr || Handle == nullptr) return EFI_NOT_FOUND;
  UINTN Size = 0;
  EFI_STATUS Status = Database->ExportPackageLists(Database, Handle, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || Size > kMaxPackageList) return EFI_BAD_BUFFER_SIZE;
  if (!List->Allocate(Size)) return EFI_OUT_OF_RESOURCES;
  return Database->ExportPackageLists(Database, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List->Data()));
}

// "RESULT orderedlist <question> <options> <text> ..." for every ordered list of the form.
VOID ReportOrderedLists(EFI_HII_HANDLE Handle, EFI_FORM_ID FormId, const UINT8 *Ifr, UINTN IfrSize) {
  IfrWalker Walk(Ifr, IfrSize);
  IFR_OP Op;
  BOOLEAN InForm = FALSE;
  UINT32 FormDepth = 0, ListDepth = 0;
  UINTN Options = 0;
  // The options of a list are counted first, then its line is written with their texts.
  while (Walk.Next(&Op)) {
    if (const auto *Form = Op.As<EFI_IFR_FORM>()) {
      InForm = Form->FormId == FormId;
      FormDepth = Op.Depth;
      continue;
    }
    if (InForm && Op.OpCode == EFI_IFR_END_OP && Op.Depth == FormDepth) InForm = FALSE;
    if (!InForm) continue;
    if (const auto *List = Op.As<EFI_IFR_ORDERED_LIST>()) {
      ListDepth = Op.Depth;
      Options = 0;
      IfrWalker Count(Ifr, IfrSize);
      IFR_OP C;
      BOOLEAN Inside = FALSE;
      while (Count.Next(&C)) {
        if (C.Bytes == Op.Bytes) {
          Inside = TRUE;
          continue;
        }
        if (!Inside) continue;
        if (C.OpCode == EFI_IFR_END_OP && C.Depth == ListDepth) break;
        if (C.As<EFI_IFR_ONE_OF_OPTION>() != nullptr && C.Depth == ListDepth + 1) ++Options;
      }
      ReportLine Out("RESULT");
      Out.Text("orderedlist").Hex(List->Question.QuestionId, 4).Decimal(Options);
      Inside = FALSE;
      IfrWalker Texts(Ifr, IfrSize);
      while (Texts.Next(&C)) {
        if (C.Bytes == Op.Bytes) {
          Inside = TRUE;
          continue;
        }
        if (!Inside) continue;
        if (C.OpCode == EFI_IFR_END_OP && C.Depth == ListDepth) break;
        const auto *Option = C.As<EFI_IFR_ONE_OF_OPTION>();
        if (Option == nullptr || C.Depth != ListDepth + 1) continue;
        PoolPtr<CHAR16> Text(HiiGetString(Handle, Option->Option, "en-US"));
        if (Text)
          Out.Ucs2(Text.Get(), kMaxTextChars);
        else
          Out.Text("-");
      }
    }
  }
  if (Walk.Fault() != IFR_FAULT_NONE) ReportLine("ERROR").Text("ifr").Text(IfrFaultName(Walk.Fault()));
}

// The IFR of the form set's form package (in List, which holds the exported package list).
BOOLEAN FormSetIfr(const EFI_GUID &FormSet, PoolBuffer *List, const UINT8 **Ifr, UINTN *IfrSize) {
  const EFI_HII_HANDLE Handle = FormSetHandle(FormSet);
  if (EFI_ERROR(ExportPackageList(Handle, List))) return FALSE;
  UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (At + sizeof(EFI_HII_PACKAGE_HEADER) <= List->Size()) {
    const UINT32 Word = ReadUnaligned32(List->Data() + At);
    const UINTN Length = Word & HII_PACKAGE_LENGTH_MASK;
    const UINT8 Type = static_cast<UINT8>(Word >> 24);
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > List->Size() - At || Type == EFI_HII_PACKAGE_END) break;
    if (Type == EFI_HII_PACKAGE_FORMS && FormPackageIfr(List->Data() + At, Length, Ifr, IfrSize)) return TRUE;
    At += Length;
  }
  return FALSE;
}

VOID ReportBootOptionsForm() {
  const EFI_HII_HANDLE Handle = FormSetHandle(gSetupAdvancedFormSetGuid);
  PoolBuffer List;
  EFI_STATUS Status = ExportPackageList(Handle, &List);
  ReportLine("RESULT").Text("export.advanced").Status(Status);
  if (EFI_ERROR(Status)) return;
  UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (At + sizeof(EFI_HII_PACKAGE_HEADER) <= List.Size()) {
    const UINT32 Word = ReadUnaligned32(List.Data() + At);
    const UINTN Length = Word & HII_PACKAGE_LENGTH_MASK;
    const UINT8 Type = static_cast<UINT8>(Word >> 24);
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > List.Size() - At || Type == EFI_HII_PACKAGE_END) break;
    const UINT8 *Ifr = nullptr;
    UINTN IfrSize = 0;
    if (Type == EFI_HII_PACKAGE_FORMS && FormPackageIfr(List.Data() + At, Length, &Ifr, &IfrSize))
      ReportOrderedLists(Handle, SETUP_FORM_HOST_BOOT_ORDER_FORM_ID, Ifr, IfrSize);
    At += Length;
  }
}

// ---- Showing forms ----------------------------------------------------------------------------

EFI_FORM_BROWSER2_PROTOCOL *Browser() {
  return LocateProtocolInterface<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
}

// Announces the form (the host waits for the line, keeps a picture and types), then shows it
// until the user leaves it.
EFI_STATUS ShowForm(const FormSetShown &Set, EFI_FORM_ID FormId) {
  EFI_HII_HANDLE Handle = FormSetHandle(*Set.Guid);
  EFI_FORM_BROWSER2_PROTOCOL *B = Browser();
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Handle != nullptr && B != nullptr) {
    ReportLine("SCREEN").Text("form").Text(Set.Name).Decimal(FormId);
    EFI_GUID Guid = *Set.Guid;
    Status = B->SendForm(B, &Handle, 1, &Guid, FormId, nullptr, &Request);
    gST->ConOut->ClearScreen(gST->ConOut);
  }
  ReportLine("RESULT").Text("sendform").Text(Set.Name).Decimal(FormId).Status(Status).Decimal(Request);
  return Status;
}

// ---- The config-routing round trip ------------------------------------------------------------

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return LocateProtocolInterface<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
}

// The <ConfigHdr> of a varstore of the form set: its GUID, name and the device path of the
// driver handle that carries the form set's config access.
CHAR16 *VarstoreHeader(const EFI_GUID &FormSet, const CHAR16 *Name) {
  auto *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  EFI_HII_HANDLE Handle = FormSetHandle(FormSet);
  EFI_HANDLE Driver = nullptr;
  if (Database == nullptr || Handle == nullptr ||
      EFI_ERROR(Database->GetPackageListHandle(Database, Handle, &Driver)) || Driver == nullptr)
    return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))))
    return nullptr;
  return HiiConstructConfigHeader(&gVendorVariableGuid, Name, Path);
}

// The answer's block (the whole varstore) through the routing protocol's ConfigToBlock. The
// platform's routing may append the form set's defaults ("&GUID=...&ALTCFG=..." sections) to the
// answer; the current values end where the first of them starts.
EFI_STATUS AnswerToBlock(EFI_HII_CONFIG_ROUTING_PROTOCOL *R, CHAR16 *Answer, UINT8 *Block, UINTN Size) {
  ZeroMem(Block, Size);
  for (CHAR16 *P = Answer + 1; *P != 0; ++P)
    if (P[0] == u'&' && P[1] == u'G' && P[2] == u'U' && P[3] == u'I' && P[4] == u'D' && P[5] == u'=') {
      *P = 0;
      break;
    }
  UINTN Length = Size;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = R->ConfigToBlock(R, Answer, Block, &Length, &Progress);
  if (EFI_ERROR(Status)) ReportLine("RESULT").Text("configtoblock.progress").Decimal(static_cast<UINT64>(Progress - Answer)).Ucs2(Answer, 200);
  return Status;
}

// Routes Block as the varstore's new value: header + BlockToConfig of the whole block.
EFI_STATUS RouteBlock(EFI_HII_CONFIG_ROUTING_PROTOCOL *R, const CHAR16 *Header, const UINT8 *Block, UINTN Size) {
  // "&OFFSET=0&WIDTH=<4 hex>" appended to the header makes the request BlockToConfig answers.
  CHAR16 Range[40];
  UnicodeSPrint(Range, sizeof Range / sizeof Range[0], u"&OFFSET=0&WIDTH=%04x", static_cast<UINT32>(Size));
  const UINTN HeaderChars = StrLen(Header), RangeChars = StrLen(Range);
  PoolPtr<CHAR16> Request(static_cast<CHAR16 *>(AllocateZeroPool((HeaderChars + RangeChars + 1) * sizeof(CHAR16))));
  if (!Request) return EFI_OUT_OF_RESOURCES;
  CopyMem(Request.Get(), Header, HeaderChars * sizeof(CHAR16));
  CopyMem(Request.Get() + HeaderChars, Range, RangeChars * sizeof(CHAR16));
  EFI_STRING Config = nullptr, Progress = nullptr;
  EFI_STATUS Status = R->BlockToConfig(R, Request.Get(), Block, Size, &Config, &Progress);
  if (EFI_ERROR(Status)) return Status;
  Status = R->RouteConfig(R, Config, &Progress);
  gBS->FreePool(Config);
  return Status;
}

UINT8 StoredByte(const CHAR16 *Name, UINTN Offset) {
  UINTN Size = 0;
  PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &gVendorVariableGuid, &Size)));
  return Data && Offset < Size ? Data.Get()[Offset] : 0xFF;
}

// ZQ_AdvancedOptions of the "Advanced" form set: extracted, routed back unchanged, routed with its
// first byte flipped, routed back to the old value.
VOID RoundTripThroughRouting() {
  constexpr const CHAR16 *kName = u"ZQ_AdvancedOptions";
  constexpr UINTN kFlipped = 0;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing();
  PoolPtr<CHAR16> Header(VarstoreHeader(gSetupAdvancedFormSetGuid, kName));
  if (R == nullptr || !Header) {
    ReportLine("RESULT").Text("extract").Status(EFI_NOT_FOUND).Decimal(0);
    return;
  }
  EFI_STRING Answer = nullptr, Progress = nullptr;
  EFI_STATUS Status = R->ExtractConfig(R, Header.Get(), &Progress, &Answer);
  UINT8 Block[ADVANCED_OPTIONS_SIZE];
  UINTN StoredSize = 0;
  PoolPtr<UINT8> Stored(static_cast<UINT8 *>(GetVariableCopy(kName, &gVendorVariableGuid, &StoredSize)));
  BOOLEAN Matches = FALSE;
  EFI_STATUS Converted = EFI_NOT_STARTED;
  if (!EFI_ERROR(Status) && Answer != nullptr) {
    Converted = AnswerToBlock(R, Answer, Block, sizeof Block);
    Matches = !EFI_ERROR(Converted) && Stored && StoredSize == sizeof Block &&
              CompareMem(Block, Stored.Get(), sizeof Block) == 0;
  }
  ReportLine("RESULT").Text("extract").Status(Status).Decimal(Matches ? 1 : 0).Status(Converted);
  if (EFI_ERROR(Status) || EFI_ERROR(Converted) || Answer == nullptr) return;
  {
    VariableWriteRecorder Writes;
    Status = R->RouteConfig(R, Answer, &Progress);
    ReportLine("RESULT").Text("route.same").Status(Status).Decimal(Writes.Calls());
  }
  gBS->FreePool(Answer);
  const UINT8 Old = Block[kFlipped];
  Block[kFlipped] = static_cast<UINT8>(Old ^ 1);
  Status = RouteBlock(R, Header.Get(), Block, sizeof Block);
  ReportLine("RESULT").Text("route.changed").Status(Status).Hex(Old ^ 1, 2).Hex(StoredByte(kName, kFlipped), 2);
  Block[kFlipped] = Old;
  Status = RouteBlock(R, Header.Get(), Block, sizeof Block);
  ReportLine("RESULT").Text("route.restored").Status(Status).Hex(Old, 2).Hex(StoredByte(kName, kFlipped), 2);
}

// "RESULT varstore <form set> <name> <size> <ExtractConfig status>" for every buffer varstore of
// the form set, asked through the platform's config routing as the browser asks.
VOID ReportVarstores(const FormSetShown &Set) {
  PoolBuffer List;
  const UINT8 *Ifr = nullptr;
  UINTN IfrSize = 0;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing();
  if (R == nullptr || !FormSetIfr(*Set.Guid, &List, &Ifr, &IfrSize)) return;
  IfrWalker Walk(Ifr, IfrSize);
  IFR_OP Op;
  while (Walk.Next(&Op)) {
    const auto *Vs = Op.As<EFI_IFR_VARSTORE>();
    const CHAR8 *Name = Vs != nullptr ? IfrVarstoreName(Op) : nullptr;
    if (Name == nullptr) continue;
    CHAR16 Wide[64];
    UINTN n = 0;
    for (; Name[n] != 0 && n + 1 < 64; ++n) Wide[n] = static_cast<CHAR16>(Name[n]);
    Wide[n] = 0;
    PoolPtr<CHAR16> Header(VarstoreHeader(*Set.Guid, Wide));
    EFI_STRING Answer = nullptr, Progress = nullptr;
    EFI_STATUS Status = Header ? R->ExtractConfig(R, Header.Get(), &Progress, &Answer) : EFI_OUT_OF_RESOURCES;
    ReportLine("RESULT").Text("varstore").Text(Set.Name).Text(Name).Decimal(Vs->Size).Status(Status);
    if (Answer != nullptr) gBS->FreePool(Answer);
  }
}

// ---- The platform's front page ----------------------------------------------------------------

// Counts the platform browser's ExtractConfig calls on one form set's config access while the
// front page runs: the proof that a person reached the form set from the device manager. Plain data
// (no constructor); the original function is put back afterwards.
struct ExtractCounter {
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access;
  EFI_HII_ACCESS_EXTRACT_CONFIG Original;
  UINTN Calls;
};
ExtractCounter gAdvancedExtracts;

EFI_STATUS EFIAPI CountingExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                        EFI_STRING *Progress, EFI_STRING *Results) {
  ++gAdvancedExtracts.Calls;
  return gAdvancedExtracts.Original(This, Request, Progress, Results);
}

VOID CountAdvancedExtracts() {
  auto *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  EFI_HII_HANDLE Handle = FormSetHandle(gSetupAdvancedFormSetGuid);
  EFI_HANDLE Driver = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  if (Database == nullptr || Handle == nullptr || EFI_ERROR(Database->GetPackageListHandle(Database, Handle, &Driver)) ||
      EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access))) ||
      Access == nullptr)
    return;
  gAdvancedExtracts = {Access, Access->ExtractConfig, 0};
  Access->ExtractConfig = CountingExtractConfig;
}

VOID StopCountingAdvancedExtracts() {
  if (gAdvancedExtracts.Access == nullptr) return;
  gAdvancedExtracts.Access->ExtractConfig = gAdvancedExtracts.Original;
  ReportLine("RESULT").Text("frontpage.advanced.extracts").Decimal(gAdvancedExtracts.Calls);
  gAdvancedExtracts.Access = nullptr;
}

}  // namespace

// The load option the firmware itself labels "UiApp": its boot manager menu and setup front page.
EFI_STATUS StartFrontPage() {
  UINTN Size = 0;
  PoolPtr<UINT8> Order(static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  for (UINT16 Number = 0; Number < 0x10; ++Number) {
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof Option);
    if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) continue;
    const BOOLEAN IsFrontPage = Option.Description != nullptr && StrCmp(Option.Description, u"UiApp") == 0;
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (IsFrontPage) {
      EFI_HANDLE Image = nullptr;
      const UINTN PathSize = BoundedPathSize(Option.FilePath, 4096);
      Status = PathSize != 0 ? gBS->LoadImage(FALSE, gImageHandle, Option.FilePath, nullptr, 0, &Image) : EFI_NOT_FOUND;
      ReportLine("RESULT").Text("frontpage.load").Hex(Number, 4).Status(Status);
      if (!EFI_ERROR(Status)) {
        CountAdvancedExtracts();
        ReportLine("SCREEN").Text("frontpage");
        Status = gBS->StartImage(Image, nullptr, nullptr);
        StopCountingAdvancedExtracts();
        ReportLine("RESULT").Text("frontpage.exit").Status(Status);
      }
    }
    ReleaseLoadOption(&Option);
    if (IsFrontPage) return Status;
  }
  ReportLine("RESULT").Text("frontpage.load").Text("-").Status(EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}


EFI_STATUS RunSetupForms(const ScenarioConfig &Config) {
  QuestionCallbackRegistry Registry;
  EFI_STATUS Status = PrepareSetup(Registry, FALSE);
  ReportBootOptionsForm();
  for (const FormSetShown &Set : kFormSets) ReportVarstores(Set);
  for (const FormSetShown &Set : kFormSets) ShowForm(Set, 1);
  ShowForm(kFormSets[1], SETUP_FORM_HOST_BOOT_ORDER_FORM_ID);
  RoundTripThroughRouting();
  ReportVariables();
  (void)Config;
  return Status;
}

EFI_STATUS RunSetupReorder(const ScenarioConfig &Config) {
  QuestionCallbackRegistry Registry;
  EFI_STATUS Status = PrepareSetup(Registry, Config.Boot > 0);
  ReportBootOptionsForm();
  if (Config.Boot == 0) {
    VariableWriteRecorder Writes;
    Status = ShowForm(kFormSets[1], SETUP_FORM_HOST_BOOT_ORDER_FORM_ID);
    Writes.Report();
  }
  ReportVariables();
  return Status;
}

EFI_STATUS RunSetupFrontPage(const ScenarioConfig &Config) {
  QuestionCallbackRegistry Registry;
  PrepareSetup(Registry, FALSE);
  (void)Config;
  return StartFrontPage();
}

}  // namespace vm
