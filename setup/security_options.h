// Setup's password actions and what they share: the policy list, the jumper check, the administrator check and the refresh of the browser's ZQ_SecurityOptions after the
// credential store's update ends (setup/security_options.cpp, setup/password_handlers.cpp).
//
// A password typed in a dialog is held by a TypedPassword (auth/typed_password.h), which wipes it
// over its byte length before freeing it on every path.
#pragma once

#include "auth/typed_password.h"
#include "interfaces/setup_dialog.h"
#include "platform/uefi_hii.h"
#include "setup/setup_dialogs.h"  // ShowMessage

// "Password Policies": the policy lines that ZQ_SecurityOptions (read from its variable) asks for,
// shown with the setup dialog's MessageListDialog. Nothing when the variable cannot be read.
VOID ShowPasswordPolicy(SETUP_DIALOG_PROTOCOL *Dialog);

// EFI_INVALID_PARAMETER when the clear-password jumper is removed while the browser's copy of
// ZQ_SecurityOptions honours it (byte 11 = 1; the jumper message is shown), or when that copy
// cannot be read; else EFI_SUCCESS.
EFI_STATUS CheckPasswordJumper();

// TRUE when the administrator may go on: SmcInProgress is set, no administrator password exists,
// or the password typed now verifies (then Typed holds it, for the caller to hand on by address).
// A wrong password or a dialog failure other than Escape shows "Invalid Password"; the alert sounds
// follow a typed password when ZQ_AudioAlert enables them.
BOOLEAN VerifyAdminPassword(TypedPassword *Typed);

// Tells the platform's password-event receiver (when installed) that a password was set or removed.
VOID NotifyPasswordStateChanged(const CHAR16 *Name, BOOLEAN Set);
