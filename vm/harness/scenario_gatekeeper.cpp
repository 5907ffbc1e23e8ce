// Gatekeeper's screens under OVMF: the harness loads the credential-store and dialog stand-ins
// and Gatekeeper from \zqvm\drivers, calls service operations (the host types the passwords with
// sendkey), and then scans the machine's memory for every password typed.
//
//   gatekeeper-sign-in     AuthenticateUser
//   gatekeeper-lock        AuthenticateAdmin, which ends on the lock screen after three wrong
//                          passwords: the harness's PLATFORM_SERVICES_PROTOCOL member 39, which
//                          Gatekeeper calls just before it halts, runs the scan and reports DONE
//                          (the harness never gets control back; the host ends QEMU)
//   gatekeeper-os-request  ProcessPendingPowerOnPassword through the harness's console key prompt
//                          (the host presses F1), then AuthenticateUser with the committed password
//
// The passwords are never given to the VM in the clear: \zqvm\secret.txt holds them obfuscated,
// one line each (vm/harness/memory_scan.h).
//
// Report lines:
//   ZQVM RESULT <operation> <status>
//   ZQVM RESULT lock                                 (the lock member was called)
//   ZQVM RESULT scan <bytes scanned> <ASCII copies> <UCS-2 copies>   (copies of all passwords)
//   ZQVM RESULT copy <address> <ascii|ucs2>          (each copy found, at most 16)
#include "interfaces/auth_components.h"
#include "interfaces/platform_services.h"
#include "interfaces/post_authentication.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/config.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/key_prompt_console.h"
#include "vm/harness/memory_scan.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

VOID LoadStandIns(BOOLEAN WithGatekeeper) {
  DriverRun Runs[3] = {
      {"ZqVmCredentialStore", u"\\zqvm\\drivers\\ZqVmCredentialStore.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
      {"ZqVmPostDialog", u"\\zqvm\\drivers\\ZqVmPostDialog.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
      {"Gatekeeper", u"\\zqvm\\drivers\\Gatekeeper.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
  };
  for (UINTN i = 0; i < (WithGatekeeper ? 3u : 2u); ++i) LoadAndStartDriver(Runs[i]);
}

// The passwords of the scan, kept for the lock member (which runs inside Gatekeeper's call).
Secrets gSecrets;

// PLATFORM_SERVICES_PROTOCOL with member 39, the one Gatekeeper calls before it halts.
EFI_STATUS EFIAPI OnLock(UINTN) {
  ReportLine("RESULT").Text("lock");
  gST->ConOut->EnableCursor(gST->ConOut, FALSE);
  ScanMemory(gSecrets);
  // Gatekeeper halts when this returns: the harness ends here.
  ReportLine("DONE").Status(EFI_SUCCESS);
  return EFI_SUCCESS;
}
VOID *gPlatformServices[kPlatformServicesLockMember + 1];

POST_AUTHENTICATION_PROTOCOL *StartGatekeeper() {
  EFI_STATUS Status = LoadSecrets(u"\\zqvm\\secret.txt", &gSecrets);
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("secret").Status(Status);
    return nullptr;
  }
  LoadStandIns(TRUE);
  POST_AUTHENTICATION_PROTOCOL *Service =
      LocateProtocolInterface<POST_AUTHENTICATION_PROTOCOL>(gPostAuthenticationProtocolGuid);
  if (Service == nullptr) ReportLine("ERROR").Text("no-service");
  return Service;
}

VOID EndScreens() {
  gST->ConOut->ClearScreen(gST->ConOut);
  ScanMemory(gSecrets);
}

}  // namespace

EFI_STATUS RunGatekeeperSignIn(const ScenarioConfig &Config) {
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Status = Service->AuthenticateUser();
  ReportLine("RESULT").Text("authenticate_user").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

EFI_STATUS RunGatekeeperLock(const ScenarioConfig &Config) {
  for (VOID *&Slot : gPlatformServices) Slot = nullptr;
  gPlatformServices[kPlatformServicesLockMember] = reinterpret_cast<VOID *>(&OnLock);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gPlatformServicesProtocolGuid,
                                                             gPlatformServices, nullptr);
  ReportLine("RESULT").Text("platform-services.install").Status(Status);
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  Status = Service->AuthenticateAdmin();
  // Reached only if the lock screen did not halt the machine.
  ReportLine("RESULT").Text("authenticate_admin").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

EFI_STATUS RunGatekeeperOsRequest(const ScenarioConfig &Config) {
  EFI_STATUS Status = InstallKeyPromptConsole();
  ReportLine("RESULT").Text("prompt.install").Status(Status);
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  Status = Service->ProcessPendingPowerOnPassword();
  ReportLine("RESULT").Text("process_pending_power_on_password").Status(Status);
  // The password the OS asked for is now the power-on password.
  Status = Service->AuthenticateUser();
  ReportLine("RESULT").Text("authenticate_user").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

}  // namespace vm
