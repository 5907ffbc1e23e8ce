// F7 at the power-on prompt: the current password, then the new one twice.
#include "auth/change_password.h"

#include "auth/auth_policy.h"
#include "auth/dialog_lines.h"
#include "auth/gatekeeper_strings.h"
#include "auth/password_prompt.h"
#include "auth/typed_password.h"
#include "platform/memory.h"

namespace {

constexpr UINT16 kCurrentMaximumLength = 32;
constexpr UINT16 kNewMaximumLength = 128;

// One screen of the flow: dialog operation 11 without hot keys and without a key result.
EFI_STATUS AskOnce(POST_DIALOG_PROTOCOL *Dialog, const EFI_STRING_ID *LineIds, UINTN LineCount, UINT16 Limit,
                   TypedPassword *Typed) {
  PoolPtr<CHAR16> Title(FetchString(GK_STR_CHANGE_POWER_ON));
  DialogLines Lines;
  for (UINTN i = 0; i < LineCount; ++i) Lines.Add(FetchStringWithFallback(LineIds[i]));
  return Dialog->PasswordEntryWithHotKeys(Title.Get(), nullptr, Lines.List(), nullptr, nullptr, TRUE, Limit,
                                          Typed->LengthOut(), Typed->TextOut());
}

// A screen that fails without input (an error other than Escape) is shown again, a bounded number
// of times.
EFI_STATUS Ask(POST_DIALOG_PROTOCOL *Dialog, const EFI_STRING_ID *LineIds, UINTN LineCount, UINT16 Limit,
               TypedPassword *Typed) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Try = 0; Try < kMaxDialogFailures; ++Try) {
    Status = AskOnce(Dialog, LineIds, LineCount, Limit, Typed);
    if (!EFI_ERROR(Status) || Status == EFI_ABORTED) return Status;
  }
  return Status;
}

BOOLEAN SameText(TypedPassword &A, TypedPassword &B) {
  if (A.Bytes() != B.Bytes()) return FALSE;
  return CompareMem(A.Text(), B.Text(), A.Bytes()) == 0;
}

}  // namespace

EFI_STATUS ChangePowerOnPassword(const CREDENTIAL_RECORD *Record, POST_DIALOG_PROTOCOL *Dialog,
                                 CREDENTIAL_STORE_PROTOCOL *Store, BOOLEAN *Verified, UINTN *AttemptsLeft) {
  *Verified = FALSE;
  if (Record == nullptr || Dialog == nullptr || Store == nullptr) return EFI_INVALID_PARAMETER;
  static constexpr EFI_STRING_ID kCurrentLines[] = {GK_STR_ENTER_CURRENT_POWER_ON, GK_STR_ENTER_OR_ESCAPE};
  static constexpr EFI_STRING_ID kNewLines[] = {GK_STR_ENTER_NEW_POWER_ON, GK_STR_EMPTY, GK_STR_BLANK_DISABLES,
                                                GK_STR_OTHERWISE_ENTER_NEW, GK_STR_ESCAPE_TO_CANCEL};
  static constexpr EFI_STRING_ID kConfirmLines[] = {GK_STR_CONFIRM_NEW_POWER_ON, GK_STR_EMPTY, GK_STR_BLANK_DISABLES,
                                                    GK_STR_OTHERWISE_ENTER_NEW, GK_STR_ESCAPE_TO_CANCEL};

  TypedPassword Current;
  EFI_STATUS Status = Ask(Dialog, kCurrentLines, 2, kCurrentMaximumLength, &Current);
  if (EFI_ERROR(Status)) return Status;
  if (!Store->VerifyCredential(Record->Id, kCredentialClassFirmware, kCredentialKindPassword, Current.Text(),
                               Current.Bytes())) {
    Current.Wipe();
    PlayVerdictSound(FALSE);
    ShowMessageBox(Dialog, GK_STR_CHANGE_POWER_ON, GK_STR_INCORRECT_EXISTING);
    if (AttemptsLeft != nullptr && *AttemptsLeft > 0) --*AttemptsLeft;
    return EFI_SECURITY_VIOLATION;
  }
  *Verified = TRUE;
  do {
    TypedPassword New;
    Status = Ask(Dialog, kNewLines, 5, kNewMaximumLength, &New);
    if (!EFI_ERROR(Status)) {
      TypedPassword Confirm;
      Status = Ask(Dialog, kConfirmLines, 5, kNewMaximumLength, &Confirm);
      if (!EFI_ERROR(Status) && !(New.IsEmpty() && Confirm.IsEmpty()) && !SameText(New, Confirm)) {
        ShowMessageBox(Dialog, GK_STR_CHANGE_POWER_ON, GK_STR_NEW_DO_NOT_MATCH);
        Status = EFI_SECURITY_VIOLATION;
      }
      Confirm.Wipe();
    }
    if (!EFI_ERROR(Status)) {
      Status = Store->BeginCredentialUpdate();
      if (!EFI_ERROR(Status) || Status == EFI_ALREADY_STARTED) {
        Status = Store->ChangeCredential(Record->Id, kCredentialClassFirmware, Current.Text(), New.Text());
        Store->EndCredentialUpdate(TRUE);
      }
      if (Status == EFI_SECURITY_VIOLATION) ShowMessageBox(Dialog, GK_STR_CHANGE_POWER_ON, GK_STR_POLICY_NOT_MET);
    }
    New.Wipe();
    // A mismatch or a policy refusal asks for the new password again; a success or Escape leaves,
    // and so does any other error (a failing store or dialog would otherwise loop for ever).
  } while (Status == EFI_SECURITY_VIOLATION);
  Current.Wipe();
  return Status;
}
