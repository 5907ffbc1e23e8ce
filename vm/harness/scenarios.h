// The harness's scenarios. The runner picks one by name in \zqvm\scenario.txt; a scenario with
// several boots is called once per boot with the boot index.
#pragma once

#include "vm/harness/config.h"

class BootDeviceInventory;

namespace vm {

using ScenarioFunction = EFI_STATUS (*)(const ScenarioConfig &Config);

struct Scenario {
  const CHAR8 *Name;
  ScenarioFunction Run;
};

// Loads and starts the five drivers, then reports their statuses, the protocols they added and the
// variables.
EFI_STATUS RunDriversLoad(const ScenarioConfig &Config);
// Reports the variables only (a later boot of a multi-boot scenario).
EFI_STATUS RunVariables(const ScenarioConfig &Config);
// The fast-boot state and the full-boot marker under real protocol services.
EFI_STATUS RunFastBootState(const ScenarioConfig &Config);
// Load options on the real variable store (boot 0 writes, boot 1 reads back after a reset).
EFI_STATUS RunLoadOptions(const ScenarioConfig &Config);
// The hard-drive path cache: expansion of a short-form path, boot 0 by discovery, boot 1 by HDDP.
EFI_STATUS RunHddpCache(const ScenarioConfig &Config);
// FindDefaultFileVolume on every file system the firmware shows.
EFI_STATUS RunDefaultFile(const ScenarioConfig &Config);
// Sequencer's marker decision on a fresh store (boot 0) and on healthy lists (boot 1).
EFI_STATUS RunSequencerStartup(const ScenarioConfig &Config);
// Sequencer's boot-order pass, run by the boot-status point: full path, fast path, full path again.
EFI_STATUS RunSequencerPass(const ScenarioConfig &Config);

// Boot 0 writes Driver#### options and DriverOrder for the five drivers; boot 1 checks that the
// firmware loaded them before this boot option started.
EFI_STATUS RunDriverOrder(const ScenarioConfig &Config);
// The Driver#### options of RunDriverOrder's boot 0 (one per driver, appended to DriverOrder).
EFI_STATUS WriteDriverOptions();
// Boot 0 as RunDriverOrder's and ZQ_TraceLevel 2; boot 1, with the drivers started by the
// firmware, runs Sequencer's pass as RunSequencerPass does: the decisions appear on COM1.
EFI_STATUS RunDecisionTrace(const ScenarioConfig &Config);
// The ESP disk's inventory and the boot-status point of RunSequencerPass (its pass runs inside).
EFI_STATUS RunInventoryAndBootStatusPoint();
// Gatekeeper's power-on sign-in with the stand-in store and dialog, then the memory scan for the
// typed password (vm/harness/scenario_gatekeeper.cpp).
EFI_STATUS RunGatekeeperSignIn(const ScenarioConfig &Config);
// Three wrong administrator passwords: the lock screen, the scan from the lock member.
EFI_STATUS RunGatekeeperLock(const ScenarioConfig &Config);
// The OS-requested power-on password confirmed with F1, then signed in with.
EFI_STATUS RunGatekeeperOsRequest(const ScenarioConfig &Config);

// Rescuer's recovery launch on the attached disks: the handle variables, the launch status and the
// console's graphics mode, then a pause for a screen capture.
EFI_STATUS RunRecovery(const ScenarioConfig &Config);
// BootLoadOption on OVMF: a stored option through BootNext, then one not stored
// (vm/harness/scenario_boot_option.cpp).
EFI_STATUS RunBootOption(const ScenarioConfig &Config);
// Secure Boot on: an unsigned loader is refused with the Secure Boot screen, a signed one starts.
EFI_STATUS RunSecureBoot(const ScenarioConfig &Config);
// QuickStart's decision under QEMU's CMOS (full boot demanded) and FastBootStatus at the
// boot-status point (vm/harness/scenario_quickstart.cpp).
EFI_STATUS RunQuickStartDecision(const ScenarioConfig &Config);
// Setup in the platform's form browser (vm/harness/scenario_setup.cpp): every form set and the
// "Boot Options" form shown, the config-routing round trip; a reorder saved by keys and applied by
// the next full pass; the platform's own front page with the forms installed.
EFI_STATUS RunSetupForms(const ScenarioConfig &Config);
EFI_STATUS RunSetupReorder(const ScenarioConfig &Config);
EFI_STATUS RunSetupFrontPage(const ScenarioConfig &Config);
// Configurator's information pages from QEMU's SMBIOS values, shown by the platform's browser
// (vm/harness/scenario_setup_info.cpp).
EFI_STATUS RunSetupSystemInfo(const ScenarioConfig &Config);
// An administrator password created, changed and cleared from the "Security" form set in the
// platform's browser, with a memory scan after each (vm/harness/scenario_setup_password.cpp).
EFI_STATUS RunSetupPassword(const ScenarioConfig &Config);

// The boot-order scenario's inventory (the ESP disk, named through the harness's HII strings),
// installed for the rest of the boot; null when it could not be installed.
::BootDeviceInventory *PublishEspInventory();

// OVMF's UEFI shell started from its boot option; it runs the ESP's startup.nsh and returns, then
// every variable is reported (vm/harness/scenario_shell.cpp).
EFI_STATUS RunShellBcfg(const ScenarioConfig &Config);
// ZQ_BootOptions with the platform's defaults when the store has none (scenario_setup.cpp).
VOID StorePlatformBootOptionsIfAbsent();
// OVMF's front page (its "UiApp" option), started from the harness (vm/harness/scenario_setup.cpp).
EFI_STATUS StartFrontPage();
// make run-vm's demonstration boot: the pass, the sign-in prompt, the recovery launch and the
// front page, on drivers the firmware started (vm/harness/scenario_demo.cpp).
EFI_STATUS RunDemo(const ScenarioConfig &Config);
// The scenario of that name, or null.
const Scenario *FindScenario(const CHAR8 *Name);

// The firmware's own automatic options changed between boots, to see what the firmware does with
// them (vm/harness/scenario_firmware_options.cpp).
EFI_STATUS RunFirmwareOptions(const ScenarioConfig &Config);

// The Linux guest on the drivers' store: Sequencer's full pass between a variable report before it
// and one after it, then the guest kernel started from the ESP when \zqvm\guest.sh is there
// (vm/harness/scenario_os_guest.cpp).
EFI_STATUS RunOsGuest(const ScenarioConfig &Config);

// The firmware's own boot manager with the counting driver started from Driver#### and no driver
// of ours (vm/harness/scenario_peer_bench.cpp).
EFI_STATUS RunPeerBench(const ScenarioConfig &Config);

}  // namespace vm
