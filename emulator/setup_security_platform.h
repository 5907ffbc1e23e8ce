// The outside components of setup's password actions on the emulated platform: the setup dialog
// and the password service that hears of password changes. Host only. (The credential store,
// the audio alert, the authentication skip query and the message-box dialog are the ones
// Gatekeeper uses: emulator/credentials.h, emulator/auth_platform.h.)
//
// Machine file keys ("platform" object); each component is installed at the start of every boot
// when its key is true:
//   "setup_dialog": true     SETUP_DIALOG_PROTOCOL. Component "setup_dialog" in "screens": slot 0
//                            (a password entry) answers from "answers" as the dialog component does
//                            ({"text": ...}, {"key": "Enter"} nothing typed, {"key": "Escape"}
//                            EFI_ABORTED; the typed text is watched by the residue check); slot 1
//                            (a message list, its buttons as "items") is shown without an answer.
//   "password_event": true   PASSWORD_EVENT_PROTOCOL, the platform's password service: every
//                            PasswordStateChanged is the service call "password_state_changed"
//                            with the outcome "AdminPW set" or "AdminPW removed"; it keeps the
//                            display variable PwDisplay (byte 0 administrator, byte 1 power-on
//                            password set) in the variable and in the browser's pending copy, and
//                            writes it from the credential store when setup is entered (a value
//                            already stored is not written again).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

struct SetupSecurityDescription {
  bool SetupDialog = false;
  bool PasswordEvent = false;
};

// Reads the keys above from the "platform" object; false with the JSON path and the reason.
bool ParseSetupSecurity(const nlohmann::json &Platform, SetupSecurityDescription *Out, std::string *Where,
                        std::string *What);
// The machine's description (kept across boots).
void SetSetupSecurity(Machine &M, const SetupSecurityDescription &D);
// Installs the described components into the current boot (Machine::BeginBoot calls it).
void InstallSetupSecurity(Machine &M);

}  // namespace emu
