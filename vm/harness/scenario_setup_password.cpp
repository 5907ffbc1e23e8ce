// Passwords in setup under OVMF: an administrator password created, changed and cleared from the
// "Security" form set in the platform's form browser, the entries drawn by the console dialog
// stand-in (ZqVmSetupDialog.efi hands the setup dialog's calls to ZqVmPostDialog.efi) and typed by
// the host with sendkey; after each of the three the harness scans the machine's memory for both
// passwords (vm/harness/memory_scan.h; \zqvm\secret.txt holds both, one line each).
//
// One boot: the question-callback registry stand-in, the credential store (empty), the two dialog
// stand-ins and Configurator are started, ZQ_SecurityOptions is written (minimum length 4, spaces
// allowed, the clear-password jumper ignored) and setup is entered. Before each showing of the
// "Password Settings" form the harness writes PwDisplay as the platform's password service does
// (byte 0: an administrator password is set), so that the form offers "Create" the first time and
// "Change" afterwards; the host selects the offered action with Enter.
//
// Report lines:
//   ZQVM SCREEN form <step>                    the browser is about to draw the form
//   ZQVM RESULT sendform <step> <status>
//   ZQVM RESULT admin <step> <1: the store holds an administrator record>
//   ZQVM RESULT scan ... / copy ...            copies of either password, after each showing
//   ZQVM RESULT scan.control <ascii> <ucs2>    the scan's own check, last
#include "fakes/question_callback_registry.h"
#include "interfaces/credential_store.h"
#include "interfaces/platform_moments.h"
#include "interfaces/setup_form_host.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_hii_config.h"
#include "setup/forms/form_ids.h"
#include "vm/harness/drivers.h"
#include "vm/harness/memory_scan.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

VOID Start(const CHAR8 *Name, const CHAR16 *File) {
  DriverRun Run = {Name, File, EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr};
  LoadAndStartDriver(Run);
}

VOID WriteVendorVariable(const CHAR8 *Label, const CHAR16 *Name, UINT32 Attributes, const UINT8 *Data, UINTN Size) {
  const EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&gVendorVariableGuid),
                                             Attributes, Size, const_cast<UINT8 *>(Data));
  ReportLine("RESULT").Text("write").Text(Label).Status(Status);
}

// Whether the store holds the administrator record now.
VOID ReportAdministrator(const CHAR8 *Step) {
  auto *Store = LocateProtocolInterface<CREDENTIAL_STORE_PROTOCOL>(gCredentialStoreProtocolGuid);
  CREDENTIAL_RECORD Record;
  ZeroMem(&Record, sizeof Record);
  UINTN Size = sizeof Record, Count = 0;
  const EFI_STATUS Status =
      Store != nullptr ? Store->GetRecords(u"AdminPW", u"", &Size, &Record, &Count) : EFI_NOT_FOUND;
  ReportLine("RESULT").Text("admin").Text(Step).Decimal(!EFI_ERROR(Status) && Count == 1 ? 1 : 0);
}

// Announces the form (the host waits for the line, keeps a picture and types), then shows it until
// the user leaves it.
VOID ShowPasswordSettings(const CHAR8 *Step) {
  auto *Host = LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid);
  EFI_HII_HANDLE Handle = Host != nullptr && Host->GetFormSetHiiHandle != nullptr
                              ? Host->GetFormSetHiiHandle(&gSetupSecurityFormSetGuid)
                              : nullptr;
  auto *Browser = LocateProtocolInterface<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Handle != nullptr && Browser != nullptr) {
    ReportLine("SCREEN").Text("form").Text(Step);
    EFI_GUID Guid = gSetupSecurityFormSetGuid;
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Status = Browser->SendForm(Browser, &Handle, 1, &Guid, form::PASSWORD_SETTINGS, nullptr, &Request);
    gST->ConOut->ClearScreen(gST->ConOut);
  }
  ReportLine("RESULT").Text("sendform").Text(Step).Status(Status);
}

}  // namespace

EFI_STATUS RunSetupPassword(const ScenarioConfig &Config) {
  Secrets Typed;  // the first and the second password
  EFI_STATUS Status = LoadSecrets(u"\\zqvm\\secret.txt", &Typed);
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("secret").Status(Status);
    return Status;
  }
  QuestionCallbackRegistry Registry;
  EFI_HANDLE RegistryHandle = nullptr;
  Status = gBS->InstallProtocolInterface(&RegistryHandle, &gQuestionCallbackRegistryProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Registry.Protocol());
  ReportLine("RESULT").Text("registry.install").Status(Status);
  Start("ZqVmCredentialStore", u"\\zqvm\\drivers\\ZqVmCredentialStore.efi");
  Start("ZqVmPostDialog", u"\\zqvm\\drivers\\ZqVmPostDialog.efi");
  Start("ZqVmSetupDialog", u"\\zqvm\\drivers\\ZqVmSetupDialog.efi");
  Start("Configurator", u"\\zqvm\\drivers\\Configurator.efi");

  UINT8 Options[SECURITY_OPTIONS_SIZE] = {};
  Options[0] = 4;  // minimum length
  Options[6] = 1;  // spaces allowed
  WriteVendorVariable("ZQ_SecurityOptions", u"ZQ_SecurityOptions",
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                      Options, sizeof Options);
  EFI_HANDLE Build = nullptr;
  Status = gBS->InstallProtocolInterface(&Build, &gSetupFormBuildEventGuid, EFI_NATIVE_INTERFACE, nullptr);
  ReportLine("RESULT").Text("setup.build").Status(Status);

  struct Step {
    const CHAR8 *Name;
    UINT8 AdministratorSet;
  } Steps[] = {{"create", 0}, {"change", 1}, {"clear", 1}};
  for (const Step &S : Steps) {
    const UINT8 Display[PW_DISPLAY_SIZE] = {S.AdministratorSet, 0};
    WriteVendorVariable("PwDisplay", u"PwDisplay", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        Display, sizeof Display);
    ShowPasswordSettings(S.Name);
    ReportAdministrator(S.Name);
    ScanMemory(Typed);
  }
  ScanControl(Typed);  // the scan finds a copy when there is one
  (void)Config;
  return EFI_SUCCESS;
}

}  // namespace vm
