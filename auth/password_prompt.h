// The password prompt: one credential record, three attempts, the hot keys F1 and F7, the
// keyboard-layout menu, the sounds and the lock screen; and the two other entry paths built on the
// same dialog (the administrator entry path and the caller-verified prompt).
#pragma once

#include "interfaces/credential_store.h"
#include "interfaces/post_authentication.h"
#include "interfaces/post_dialog.h"

struct PROMPT_FLAGS {
  BOOLEAN EscapeCancels;   // Escape ends the prompt with EFI_ABORTED (else the dialog comes back)
  BOOLEAN LockOnFailure;   // the last failed attempt shows the lock screen (else EFI_SECURITY_VIOLATION)
  BOOLEAN UseVerifyOnly;   // administrator record: VerifyCredential instead of AuthenticateCredential
  BOOLEAN ReturnPassword;  // hand the typed password back on success
  VOID *Buffer;
  UINT16 *BufferSize;
};

inline constexpr UINTN kPromptAttempts = 3;
// A dialog that fails this many times in a row without any input (an error other than Escape)
// ends the prompt with that error instead of being shown for ever.
inline constexpr UINTN kMaxDialogFailures = 8;

// The prompt on one record. EFI_SUCCESS when verified.
EFI_STATUS RunPasswordPrompt(const CREDENTIAL_RECORD *Record, const PROMPT_FLAGS &Flags);

// Service operations 0, 1, 5 and 6: the administrator entry path with their flags.
EFI_STATUS AdministratorEntryPath(const PROMPT_FLAGS &Flags);

// Service operation 7.
EFI_STATUS CallerVerifiedPrompt(BOOLEAN AdminOnly, PASSWORD_VERIFY_CALLBACK Verify, VOID *Context);

// A message box with one "OK" button (dialog operation 10): title, one message line.
VOID ShowMessageBox(POST_DIALOG_PROTOCOL *Dialog, EFI_STRING_ID Title, EFI_STRING_ID Message);
