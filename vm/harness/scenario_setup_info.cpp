// Setup's information pages under OVMF: the platform's SMBIOS table (QEMU's -smbios values) read
// by Configurator when the SATA policy point is installed, and the "System Information" and
// "Advanced System Information" forms of the "Main" form set shown by the platform's browser.
//
// One boot: the question-callback registry stand-in and Configurator are started, the harness
// publishes the setup string channel (SETUP_STRING_PROTOCOL: each text goes into the HII string
// that Configurator's SETUP_STRING_INDEX_PROTOCOL names for its index, in every language of the
// form set, as the platform's channel does), installs the SATA policy point, reports every text
// statement of the two forms as the database now holds it, and shows each form by SendForm (the
// host keeps a picture and presses Esc).
//
// Report lines:
//   ZQVM RESULT channel.texts <texts the channel was handed> <of them placed in a string>
//   ZQVM RESULT info <form id> <prompt> <value>           one per text statement, in form order
//   ZQVM SCREEN form Main <form id>                        the browser is about to draw it
//   ZQVM RESULT sendform Main <form id> <status>
#include "fakes/question_callback_registry.h"
#include "interfaces/platform_moments.h"
#include "interfaces/setup_form_host.h"
#include "interfaces/setup_string.h"
#include "interfaces/setup_string_index.h"
#include "platform/guids.h"
#include "platform/hii.h"
#include "platform/hii_forms.h"
#include "platform/ifr_reader.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_hii.h"
#include "platform/uefi_hii_database.h"
#include "setup/forms/form_ids.h"
#include "vm/harness/drivers.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr UINTN kMaxTextChars = 96;
constexpr UINTN kMaxPackageList = 1024 * 1024;

// The channel's counts, reported once the pages are filled (plain data: no constructor).
struct ChannelCounts {
  UINTN Texts;
  UINTN Placed;
};
ChannelCounts gChannel;

// Text into the string Index names, in every language of its package list but the x-UEFI ones.
EFI_STATUS EFIAPI SetSetupString(UINT32 Index, CHAR16 *Text) {
  ++gChannel.Texts;
  auto *Resolver = LocateProtocolInterface<SETUP_STRING_INDEX_PROTOCOL>(gSetupStringIndexProtocolGuid);
  auto *Hii = LocateProtocolInterface<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STRING_ID Id = 0;
  if (Text == nullptr || Resolver == nullptr || Hii == nullptr || Resolver->GetSetupStringId == nullptr ||
      EFI_ERROR(Resolver->GetSetupStringId(Index, &Handle, &Id)) || Handle == nullptr || Id == 0)
    return EFI_NOT_FOUND;
  UINTN Size = 0;
  if (Hii->GetLanguages(Hii, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0) return EFI_NOT_FOUND;
  PoolBuffer Languages;
  if (!Languages.Allocate(Size + 1)) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(Hii->GetLanguages(Hii, Handle, reinterpret_cast<CHAR8 *>(Languages.Data()), &Size)))
    return EFI_NOT_FOUND;
  auto *List = reinterpret_cast<CHAR8 *>(Languages.Data());
  List[Size] = 0;
  BOOLEAN Placed = FALSE;
  for (CHAR8 *Tag = List; *Tag != 0;) {
    CHAR8 *End = Tag;
    while (*End != 0 && *End != ';') ++End;
    const BOOLEAN Last = *End == 0;
    *End = 0;
    if (AsciiStrnLen(Tag, 6) < 6 || CompareMem(Tag, "x-UEFI", 6) != 0)
      Placed = !EFI_ERROR(Hii->SetString(Hii, Handle, Id, Tag, Text, nullptr)) || Placed;
    if (Last) break;
    Tag = End + 1;
  }
  if (Placed) ++gChannel.Placed;
  return Placed ? EFI_SUCCESS : EFI_NOT_FOUND;
}
SETUP_STRING_PROTOCOL gSetupStringChannel = {SetSetupString};

EFI_HII_HANDLE MainHandle() {
  auto *Host = LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid);
  return Host != nullptr && Host->GetFormSetHiiHandle != nullptr ? Host->GetFormSetHiiHandle(&gSetupMainFormSetGuid)
                                                                 : nullptr;
}

// "RESULT info <form> <prompt> <value>" for every text statement of the form, in the platform
// language as the browser shows it.
VOID ReportTexts(EFI_HII_HANDLE Handle, EFI_FORM_ID FormId) {
  auto *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  UINTN Size = 0;
  if (Database == nullptr || Handle == nullptr ||
      Database->ExportPackageLists(Database, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || Size > kMaxPackageList) {
    ReportLine("ERROR").Text("export.main");
    return;
  }
  PoolBuffer List;
  if (!List.Allocate(Size) ||
      EFI_ERROR(Database->ExportPackageLists(Database, Handle, &Size,
                                             reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()))))
    return;
  for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + sizeof(EFI_HII_PACKAGE_HEADER) <= List.Size();) {
    const UINT32 Word = ReadUnaligned32(List.Data() + At);
    const UINTN Length = Word & HII_PACKAGE_LENGTH_MASK;
    const UINT8 Type = static_cast<UINT8>(Word >> 24);
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > List.Size() - At || Type == EFI_HII_PACKAGE_END) break;
    const UINT8 *Ifr = nullptr;
    UINTN IfrSize = 0;
    if (Type == EFI_HII_PACKAGE_FORMS && FormPackageIfr(List.Data() + At, Length, &Ifr, &IfrSize)) {
      IfrWalker Walk(Ifr, IfrSize);
      IFR_OP Op;
      BOOLEAN InForm = FALSE;
      UINT32 FormDepth = 0;
      while (Walk.Next(&Op)) {
        if (const auto *Form = Op.As<EFI_IFR_FORM>()) {
          InForm = Form->FormId == FormId;
          FormDepth = Op.Depth;
          continue;
        }
        if (InForm && Op.OpCode == EFI_IFR_END_OP && Op.Depth == FormDepth) InForm = FALSE;
        const auto *Text = InForm ? Op.As<EFI_IFR_TEXT>() : nullptr;
        if (Text == nullptr) continue;
        PoolPtr<CHAR16> Prompt(HiiGetStringInPlatformLanguage(Handle, Text->Statement.Prompt));
        PoolPtr<CHAR16> Value(HiiGetStringInPlatformLanguage(Handle, Text->TextTwo));
        ReportLine Out("RESULT");
        Out.Text("info").Decimal(FormId);
        if (Prompt) Out.Ucs2(Prompt.Get(), kMaxTextChars); else Out.Text("-");
        if (Value) Out.Ucs2(Value.Get(), kMaxTextChars); else Out.Text("-");
      }
    }
    At += Length;
  }
}

VOID ShowMainForm(EFI_HII_HANDLE Handle, EFI_FORM_ID FormId) {
  auto *Browser = LocateProtocolInterface<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Handle != nullptr && Browser != nullptr) {
    ReportLine("SCREEN").Text("form").Text("Main").Decimal(FormId);
    EFI_GUID Guid = gSetupMainFormSetGuid;
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Status = Browser->SendForm(Browser, &Handle, 1, &Guid, FormId, nullptr, &Request);
    gST->ConOut->ClearScreen(gST->ConOut);
  }
  ReportLine("RESULT").Text("sendform").Text("Main").Decimal(FormId).Status(Status);
}

}  // namespace

EFI_STATUS RunSetupSystemInfo(const ScenarioConfig &Config) {
  QuestionCallbackRegistry Registry;
  EFI_HANDLE RegistryHandle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&RegistryHandle, &gQuestionCallbackRegistryProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Registry.Protocol());
  ReportLine("RESULT").Text("registry.install").Status(Status);
  DriverRun Run = {"Configurator", u"\\zqvm\\drivers\\Configurator.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr};
  LoadAndStartDriver(Run);

  gChannel = {0, 0};
  EFI_HANDLE Channel = nullptr;
  Status = gBS->InstallProtocolInterface(&Channel, &gSetupStringProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &gSetupStringChannel);
  ReportLine("RESULT").Text("channel.install").Status(Status);
  // Configurator fills the pages in its notification of the point.
  EFI_HANDLE Point = nullptr;
  Status = gBS->InstallProtocolInterface(&Point, &gSataPolicyPointProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  ReportLine("RESULT").Text("sata.install").Status(Status);
  ReportLine("RESULT").Text("channel.texts").Decimal(gChannel.Texts).Decimal(gChannel.Placed);

  const EFI_HII_HANDLE Handle = MainHandle();
  ReportTexts(Handle, form::SYSTEM_INFORMATION);
  ReportTexts(Handle, form::ADVANCED_SYSTEM_INFORMATION);
  ShowMainForm(Handle, form::SYSTEM_INFORMATION);
  ShowMainForm(Handle, form::ADVANCED_SYSTEM_INFORMATION);
  (void)Config;
  return EFI_SUCCESS;
}

}  // namespace vm
