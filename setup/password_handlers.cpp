// The Security form set's password actions: create and change the administrator and power-on
// passwords, and restore the security settings after the administrator check. Configurator keeps
// no password: it collects the typed text, compares the two entries of a new password, hands the
// text to the credential store and explains a refusal; every typed buffer is a TypedPassword,
// wiped over its byte length before it is freed on every path.
#include "interfaces/credential_store.h"
#include "interfaces/setup_actions.h"
#include "platform/hii.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "setup/forms/setup_string_ids.h"
#include "setup/security_options.h"

namespace {

namespace q = question;

constexpr UINT16 kPasswordMaxChars = 32;

// Which password a question acts on, with its texts.
struct PASSWORD_ACTION {
  const CHAR16 *Name;  // credential record name
  EFI_STRING_ID Title, Prompt;
};

// The credential store and the setup dialog; the first LocateProtocol failure is returned.
EFI_STATUS LocatePasswordComponents(CREDENTIAL_STORE_PROTOCOL **Store, SETUP_DIALOG_PROTOCOL **Dialog) {
  EFI_STATUS Status = gBS->LocateProtocol(&gCredentialStoreProtocolGuid, nullptr, reinterpret_cast<VOID **>(Store));
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->LocateProtocol(&gSetupDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(Dialog));
  if (EFI_ERROR(Status)) return Status;
  return *Store == nullptr || *Dialog == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Opens the store's update (an update already open is fine); EFI_WRITE_PROTECTED when refused.
EFI_STATUS BeginUpdate(CREDENTIAL_STORE_PROTOCOL *Store) {
  if (Store->BeginCredentialUpdate == nullptr) return EFI_WRITE_PROTECTED;
  const EFI_STATUS Status = Store->BeginCredentialUpdate();
  return Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

// One masked entry of at most 32 characters with one prompt line.
EFI_STATUS AskPassword(SETUP_DIALOG_PROTOCOL *Dialog, const CHAR16 *Title, EFI_STRING_ID PromptId,
                       TypedPassword *Typed) {
  PoolPtr<CHAR16> Prompt(HiiGetStringInPlatformLanguage(gConfigurator.MessageHandle, PromptId));
  CHAR16 Empty[1] = {0};
  CHAR16 *Lines[1] = {Prompt ? Prompt.Get() : Empty};
  return Dialog->PasswordEntryDialog(Title, TRUE, Lines, 1, kPasswordMaxChars, Typed->LengthOut(), Typed->TextOut());
}

BOOLEAN SameText(const TypedPassword &A, TypedPassword &B) {
  return A.Bytes() == B.Bytes() && CompareMem(const_cast<TypedPassword &>(A).Text(), B.Text(), A.Bytes()) == 0;
}

// The records named Name in the firmware's domain: GetRecords' status and count (the first record
// in *Record).
EFI_STATUS FindRecord(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Name, CREDENTIAL_RECORD *Record, UINTN *Count) {
  ZeroMem(Record, sizeof *Record);
  *Count = 0;
  if (Store->GetRecords == nullptr) return EFI_UNSUPPORTED;
  UINTN Size = sizeof *Record;
  return Store->GetRecords(Name, u"", &Size, Record, Count);
}

VOID PasswordChanged(const CHAR16 *Name, BOOLEAN Set) {
  gConfigurator.PasswordChangePending = TRUE;
  NotifyPasswordStateChanged(Name, Set);
}

}  // namespace

EFI_STATUS EFIAPI CreatePassword(QUESTION_CALLBACK_CONTEXT *Context) {
  if (Context == nullptr || (Context->QuestionId != q::CREATE_ADMIN && Context->QuestionId != q::CREATE_POWER_ON))
    return EFI_INVALID_PARAMETER;
  const PASSWORD_ACTION A = Context->QuestionId == q::CREATE_ADMIN
                                ? PASSWORD_ACTION{u"AdminPW", STR_ADMIN_PASSWORD, STR_ENTER_ADMIN_PASSWORD}
                                : PASSWORD_ACTION{u"PowerOnPW", STR_POWER_ON_PASSWORD, STR_ENTER_POWER_ON_PASSWORD};
  if (EFI_ERROR(CheckPasswordJumper())) return EFI_INVALID_PARAMETER;

  CREDENTIAL_STORE_PROTOCOL *Store = nullptr;
  SETUP_DIALOG_PROTOCOL *Dialog = nullptr;
  EFI_STATUS Status = LocatePasswordComponents(&Store, &Dialog);
  if (EFI_ERROR(Status)) return Status;
  Status = BeginUpdate(Store);
  if (EFI_ERROR(Status)) return Status;

  CREDENTIAL_RECORD Record;
  UINTN Count = 0;
  Status = FindRecord(Store, A.Name, &Record, &Count);
  if (Status != EFI_NOT_FOUND || Count != 0) return EFI_ALREADY_STARTED;  // the password is set already

  PoolPtr<CHAR16> Title(HiiGetStringInPlatformLanguage(gConfigurator.MessageHandle, A.Title));
  CHAR16 Empty[1] = {0};
  const CHAR16 *TitleText = Title ? Title.Get() : Empty;
  TypedPassword First, Confirmation;
  Status = AskPassword(Dialog, TitleText, A.Prompt, &First);
  if (EFI_ERROR(Status)) return Status;
  Status = AskPassword(Dialog, TitleText, STR_REENTER_PASSWORD, &Confirmation);
  if (EFI_ERROR(Status)) return Status;

  if (First.IsEmpty() || Confirmation.IsEmpty()) {
    ShowMessage(A.Title, STR_OK, STR_PASSWORD_EMPTY);
  } else if (!SameText(First, Confirmation)) {
    ShowMessage(A.Title, STR_OK, STR_PASSWORDS_DIFFER);
  } else if (Store->CreateCredential == nullptr) {
    Status = EFI_UNSUPPORTED;
  } else {
    UINT64 Id = 0;
    Status = Store->CreateCredential(A.Name, First.Text(), &Id);
    if (Status == EFI_SECURITY_VIOLATION)
      ShowPasswordPolicy(Dialog);
    else if (!EFI_ERROR(Status))
      PasswordChanged(A.Name, TRUE);
  }
  return Status;  // both entries are wiped as they go out of scope
}

EFI_STATUS EFIAPI ChangePassword(QUESTION_CALLBACK_CONTEXT *Context) {
  if (Context == nullptr || (Context->QuestionId != q::CHANGE_ADMIN && Context->QuestionId != q::CHANGE_POWER_ON))
    return EFI_INVALID_PARAMETER;
  const PASSWORD_ACTION A = Context->QuestionId == q::CHANGE_ADMIN
                                ? PASSWORD_ACTION{u"AdminPW", STR_CHANGE_ADMIN_PASSWORD, 0}
                                : PASSWORD_ACTION{u"PowerOnPW", STR_CHANGE_POWER_ON_PASSWORD, 0};
  CREDENTIAL_STORE_PROTOCOL *Store = nullptr;
  SETUP_DIALOG_PROTOCOL *Dialog = nullptr;
  EFI_STATUS Status = LocatePasswordComponents(&Store, &Dialog);
  if (EFI_ERROR(Status)) return Status;
  Status = BeginUpdate(Store);
  if (EFI_ERROR(Status)) return Status;

  PoolPtr<CHAR16> Title(HiiGetStringInPlatformLanguage(gConfigurator.MessageHandle, A.Title));
  CHAR16 Empty[1] = {0};
  const CHAR16 *TitleText = Title ? Title.Get() : Empty;
  TypedPassword Old, New, Confirmation;
  Status = AskPassword(Dialog, TitleText, STR_TYPE_OLD_PASSWORD, &Old);
  if (EFI_ERROR(Status)) return Status;

  CREDENTIAL_RECORD Record;
  UINTN Count = 0;
  Status = FindRecord(Store, A.Name, &Record, &Count);
  if (EFI_ERROR(Status)) return Status;
  // Without exactly one record, or with a wrong old password, the action ends at the message: the
  // new entries would otherwise let a person who does not know the password clear it.
  if (Count != 1 ||
      Store->VerifyCredential == nullptr ||
      !Store->VerifyCredential(Record.Id, kCredentialClassFirmware, kCredentialKindPassword, Old.Text(), Old.Bytes())) {
    ShowMessage(A.Title, STR_OK, STR_INVALID_PASSWORD);
    return EFI_SUCCESS;
  }

  Status = AskPassword(Dialog, TitleText, STR_TYPE_NEW_PASSWORD, &New);
  if (EFI_ERROR(Status)) return Status;
  Status = AskPassword(Dialog, TitleText, STR_REENTER_PASSWORD, &Confirmation);
  if (EFI_ERROR(Status)) return Status;

  if (New.IsEmpty() && Confirmation.IsEmpty()) {
    // Both left empty: the password is removed.
    if (Store->DeleteCredential == nullptr) return EFI_UNSUPPORTED;
    const EFI_STATUS Deleted = Store->DeleteCredential(Record.Id);
    if (static_cast<UINT8>(Deleted) == TRUE) {
      PasswordChanged(A.Name, FALSE);
      return EFI_SUCCESS;
    }
    return EFI_ERROR(Deleted) ? Deleted : EFI_NOT_FOUND;
  }
  if (New.IsEmpty() || Confirmation.IsEmpty() || !SameText(New, Confirmation)) {
    ShowMessage(A.Title, STR_OK, STR_PASSWORDS_DIFFER);
    return Status;
  }
  if (Store->ChangeCredential == nullptr) return EFI_UNSUPPORTED;
  Status = Store->ChangeCredential(Record.Id, kCredentialClassFirmware, Old.Text(), New.Text());
  if (Status == EFI_SECURITY_VIOLATION)
    ShowPasswordPolicy(Dialog);
  else if (Status == EFI_ACCESS_DENIED)
    ShowMessage(A.Title, STR_OK, STR_INVALID_PASSWORD);
  else
    gConfigurator.PasswordChangePending = TRUE;
  return Status;
}

EFI_STATUS EFIAPI RestoreSecuritySettings(QUESTION_CALLBACK_CONTEXT *Context) {
  if (Context == nullptr ||
      (Context->QuestionId != q::RESTORE_SECURITY && Context->QuestionId != q::RESTORE_SECURITY_YES))
    return EFI_INVALID_PARAMETER;
  TypedPassword Typed;
  if (!VerifyAdminPassword(&Typed)) return EFI_SUCCESS;
  RefreshSecurityOptions(FALSE);

  BOOLEAN Restored = FALSE;
  auto *Defaults = LocateProtocolInterface<SETUP_DEFAULTS_PROTOCOL>(gSetupDefaultsProtocolGuid);
  if (Defaults != nullptr && Defaults->RestoreSecurityDefaults != nullptr) {
    // The service gets the typed administrator password by address (0 when none was asked for).
    DEFAULTS_PARAMETER Parameter = {DEFAULTS_PARAMETER_TYPE, 0,
                                    Typed.IsEmpty() ? 0 : static_cast<UINT64>(reinterpret_cast<UINTN>(Typed.Text()))};
    DEFAULTS_REQUEST Request = {};
    Request.ParameterCount = 1;
    Request.Parameter = &Parameter;
    Restored = Defaults->RestoreSecurityDefaults(&Request) == EFI_SUCCESS;
  }
  Typed.Wipe();
  if (Restored) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
