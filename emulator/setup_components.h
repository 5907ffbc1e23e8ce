// The outside services behind setup's exit, defaults and launch actions, as stand-ins a machine
// file describes: the setup defaults, the commit-and-exit service and the firmware-update launch.
// Host only. Each is installed at the start of every boot when its key is present; every call
// becomes a "service_calls" entry of the boot's records.
//
// Machine file ("platform" object):
//   "setup_defaults": true | {"status": "Success"}
//        SETUP_DEFAULTS_PROTOCOL; calls "apply_factory_defaults", "apply_custom_defaults",
//        "store_custom_defaults", "restore_security_defaults", each answering the status; with
//        "Success" "store_custom_defaults" keeps every NAME_CUSTOM_BS variable of the store (Not
//        Found when there is none) across resets, and "apply_custom_defaults" writes each kept copy
//        over NAME with NAME's attributes (Not Found when nothing is kept)
//   "setup_exit": true | {"commit": true, "option_rom_manager": true}
//        SETUP_EXIT_PROTOCOL; "commit_and_exit" answers "commit" (default true) and, when it is
//        true, first hands the browser's pending changes to the drivers (as a save does);
//        "commit_before_option_rom_manager" answers "option_rom_manager" (default true), committing
//        likewise
//   "firmware_update_launch": true | {"status": "Not Found"}
//        FIRMWARE_UPDATE_LAUNCH_PROTOCOL; "launch_firmware_update" answers the status
//
//   emu::SetupComponentsDescription D;
//   D.Exit = true;
//   emu::SetSetupComponents(M, D);
//   M.BeginBoot();                      // SETUP_EXIT_PROTOCOL is there
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

struct SetupComponentsDescription {
  bool Defaults = false;
  EFI_STATUS DefaultsStatus = EFI_SUCCESS;
  bool Exit = false;
  bool CommitAnswer = true;
  bool OptionRomManagerAnswer = true;
  bool FirmwareUpdate = false;
  EFI_STATUS FirmwareUpdateStatus = EFI_SUCCESS;
};

// Reads the keys above; false with *Where the JSON path and *What the problem.
bool ParseSetupComponents(const nlohmann::json &Platform, SetupComponentsDescription *Out, std::string *Where,
                          std::string *What);
// The machine's description (kept across boots; installed at every BeginBoot).
void SetSetupComponents(Machine &M, const SetupComponentsDescription &D);
// Installs the described stand-ins into the current boot (Machine::BeginBoot calls it).
void InstallSetupComponents(Machine &M);

}  // namespace emu
