// The demonstration boot of `make run-vm`, for a person at the screen. The firmware has started the
// five drivers from DriverOrder (the set-up boot wrote the Driver#### options); the harness plays
// the platform's POST flow around them:
//   1. the ESP disk's inventory and the boot-status point: Sequencer's pass writes the lists;
//   2. the VM stand-ins for the credential store and the dialog component, then Gatekeeper's
//      power-on sign-in: the password prompt (the person types the password run-vm.sh names);
//   3. Rescuer's recovery launch: the recovery disk's boot manager (the test OS loader) starts;
//   4. the firmware's front page (UiApp): its boot manager lists the options the pass wrote.
// Each step reports over COM1 as the scenarios do; the decision trace, when ZQ_TraceLevel is set,
// shows the drivers' side on the same console.
#include "bootmanager/platform_variables.h"
#include "interfaces/platform_moments.h"
#include "interfaces/post_authentication.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "recovery/local_recovery_protocol.h"
#include "vm/harness/drivers.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

VOID Say(const CHAR16 *Text) {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
}

VOID StartStandIn(const CHAR8 *Name, const CHAR16 *File) {
  DriverRun Run = {Name, File, EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr};
  LoadAndStartDriver(Run);
}

// What setup holds on a platform that boots UEFI: its boot settings, the empty legacy list and a
// UEFI list with the mode on (setup owns the modes; the pass fills the entries). The boot policy
// boots nothing unless all three are there.
VOID StoreSetupStateIfAbsent() {
  StorePlatformBootOptionsIfAbsent();
  BOOT_ORDER_LIST Legacy;
  if (EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy))) {
    // No CSM: the pass writes no legacy list; setup stores the empty one with the mode off.
    ZeroMem(&Legacy, sizeof(Legacy));
    ReportLine("RESULT").Text("demo.legacylist").Status(WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy));
  }
  BOOT_ORDER_LIST Uefi;
  if (!EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi))) return;
  ZeroMem(&Uefi, sizeof(Uefi));
  Uefi.ModeEnabled = 1;
  ReportLine("RESULT").Text("demo.uefilist").Status(WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi));
}

}  // namespace

EFI_STATUS RunDemo(const ScenarioConfig &) {
  StoreSetupStateIfAbsent();
  Say(u"\r\nZQ demo: the boot-status point (Sequencer's pass)\r\n");
  ReportLine("RESULT").Text("demo.pass").Status(RunInventoryAndBootStatusPoint());

  Say(u"ZQ demo: power-on sign-in (Gatekeeper)\r\n");
  StartStandIn("ZqVmCredentialStore", u"\\zqvm\\drivers\\ZqVmCredentialStore.efi");
  StartStandIn("ZqVmPostDialog", u"\\zqvm\\drivers\\ZqVmPostDialog.efi");
  if (auto *Auth = LocateProtocolInterface<POST_AUTHENTICATION_PROTOCOL>(gPostAuthenticationProtocolGuid)) {
    ReportLine("SCREEN").Text("sign-in");
    ReportLine("RESULT").Text("demo.signin").Status(Auth->AuthenticateUser());
  } else {
    ReportLine("ERROR").Text("no-gatekeeper");
  }
  gST->ConOut->ClearScreen(gST->ConOut);

  Say(u"ZQ demo: recovery launch (Rescuer)\r\n");
  ConnectEverything();
  if (auto *Recovery = LocateProtocolInterface<LOCAL_RECOVERY_PROTOCOL>(gLocalRecoveryProtocolGuid)) {
    ReportLine("RESULT").Text("demo.recovery").Status(Recovery->LaunchLocalRecovery());
  } else {
    ReportLine("ERROR").Text("no-rescuer");
  }

  Say(u"ZQ demo: the firmware's front page (Boot Manager lists the options)\r\n");
  ReportLine("RESULT").Text("demo.frontpage").Status(StartFrontPage());
  return EFI_SUCCESS;
}

}  // namespace vm
