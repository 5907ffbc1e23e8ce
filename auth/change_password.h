// F7 at the power-on prompt: change (or, with a blank new password, remove) the power-on password.
#pragma once

#include "interfaces/credential_store.h"
#include "interfaces/post_dialog.h"

// *Verified tells the prompt that the current password was right (the prompt then ends as signed
// in, whatever became of the change). A wrong current password takes one of *AttemptsLeft.
EFI_STATUS ChangePowerOnPassword(const CREDENTIAL_RECORD *Record, POST_DIALOG_PROTOCOL *Dialog,
                                 CREDENTIAL_STORE_PROTOCOL *Store, BOOLEAN *Verified, UINTN *AttemptsLeft);
