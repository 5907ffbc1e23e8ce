// What setup's password actions share: the policy list, the jumper check, the
// administrator check and the browser refresh after the credential store's update ends.
#include "setup/security_options.h"

#include "interfaces/auth_components.h"
#include "interfaces/credential_store.h"
#include "interfaces/setup_smm_requests.h"
#include "platform/guids.h"
#include "platform/hii.h"
#include "platform/hii_forms.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "setup/forms/setup_string_ids.h"

namespace {

// The longest entry VerifyAdminPassword lets PasswordEntryDialog take.
constexpr UINT16 kPasswordMaxChars = 32;
// ShowPasswordPolicy adds at most eight lines: two headings, the minimum length and five rules.
// Raise this with the number of rules, because Add drops what does not fit.
constexpr UINTN kPolicyMaxLines = 10;
// Counted in bytes for the allocation; UnicodeSPrint is given characters, so 1000 bytes become 500
// with the NUL.
constexpr UINTN kPolicyLengthLineBytes = 1000;
// Bytes of ZQ_SecurityOptions used here.
constexpr UINTN kSoMinLength = 0, kSoSymbol = 2, kSoNumber = 3, kSoUpper = 4, kSoLower = 5, kSoSpaces = 6,
                kSoJumper = 11;

// A text of Configurator's string package in the current language, else en-US; null when absent
// or empty.
CHAR16 *MessageText(EFI_STRING_ID Id) { return HiiGetStringInPlatformLanguage(gConfigurator.MessageHandle, Id); }

// A text in the current language only (the administrator prompt reads its texts so).
CHAR16 *MessageTextInPlatformLanguage(EFI_STRING_ID Id) {
  // PoolPtr frees the language tag on return, after HiiGetString has used it.
  PoolPtr<CHAR8> Language(GetPlatformLanguage());
  if (!Language) return nullptr;
  return HiiGetString(gConfigurator.MessageHandle, Id, Language.Get());
}

// ZQ_SecurityOptions as stored (SECURITY_OPTIONS_SIZE bytes, zero beyond what is stored).
EFI_STATUS ReadSecurityOptions(UINT8 (&Options)[SECURITY_OPTIONS_SIZE]) {
  // Zeroing comes first because a shorter stored variable fills only its own bytes. With six bytes
  // stored, kSoSpaces reads 0 and the policy list shows the no-spaces line.
  ZeroMem(Options, sizeof Options);
  UINTN Size = sizeof Options;
  UINT32 Attributes = 0;
  // A variable longer than the buffer fails with EFI_BUFFER_TOO_SMALL; a shorter one succeeds, and
  // its size is not reported to the caller.
  return gRT->GetVariable(const_cast<CHAR16 *>(u"ZQ_SecurityOptions"), const_cast<EFI_GUID *>(&gVendorVariableGuid),
                          &Attributes, &Size, Options);
}

// The alert sounds: AUDIO_ALERT_PROTOCOL located and ZQ_AudioAlert read at first use, both kept.
BOOLEAN SoundsEnabled() {
  CONFIGURATOR_STATE &S = gConfigurator;
  if (!S.AudioAlertChecked) {
    // Set before the read, so a failed read is not repeated and leaves the sounds off.
    S.AudioAlertChecked = TRUE;
    UINT8 Alert[2] = {};
    UINTN Size = sizeof Alert;
    UINT32 Attributes = 0;
    // Both bytes must be present and nonzero; the size test keeps a one-byte variable from
    // enabling the sounds.
    S.AudioAlertEnabled =
        !EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"ZQ_AudioAlert"), const_cast<EFI_GUID *>(&gVendorVariableGuid),
                                    &Attributes, &Size, Alert)) &&
        Size >= 2 && Alert[0] != 0 && Alert[1] != 0;
  }
  // Unlike the variable, a missing protocol is looked for again on the next call.
  if (S.AudioAlert == nullptr) S.AudioAlert = LocateProtocolInterface<AUDIO_ALERT_PROTOCOL>(gAudioAlertProtocolGuid);
  // TRUE implies a non-null AudioAlert, which VerifyAdminPassword relies on when it plays a sound
  // without its own check.
  return S.AudioAlertEnabled && S.AudioAlert != nullptr;
}

}  // namespace

// Builds an array of pool strings, shows it, then frees the strings one by one; the PoolPtr frees
// only the array that holds them.
VOID ShowPasswordPolicy(SETUP_DIALOG_PROTOCOL *Dialog) {
  if (Dialog == nullptr || Dialog->MessageListDialog == nullptr) return;
  UINT8 Options[SECURITY_OPTIONS_SIZE];
  if (EFI_ERROR(ReadSecurityOptions(Options))) return;
  PoolPtr<CHAR16 *> Lines(static_cast<CHAR16 **>(AllocateZeroPool(kPolicyMaxLines * sizeof(CHAR16 *))));
  if (!Lines) return;
  UINT8 Count = 0;
  // Takes ownership of Text: null is skipped, so a missing message just leaves its line out, and a
  // text beyond the array is freed here.
  auto Add = [&](CHAR16 *Text) {
    if (Text == nullptr) return;
    if (Count >= kPolicyMaxLines) {
      FreePool(Text);
      return;
    }
    Lines[Count++] = Text;
  };
  Add(MessageText(STR_POLICY_ERROR));
  Add(MessageText(STR_POLICY_SELECT_ANOTHER));
  if (PoolPtr<CHAR16> MinLength{MessageText(STR_POLICY_MIN_LENGTH)}) {
    auto *Line = static_cast<CHAR16 *>(AllocateZeroPool(kPolicyLengthLineBytes));
    // If the allocation failed, Line is null and Add ignores it. The minimum is a 16-bit number in
    // a byte array without alignment, hence ReadUnaligned16: bytes 08 00 print as 8.
    if (Line != nullptr)
      UnicodeSPrint(Line, kPolicyLengthLineBytes / sizeof(CHAR16), u"%s : %d characters", MinLength.Get(),
                    static_cast<INT32>(ReadUnaligned16(Options + kSoMinLength)));
    Add(Line);
  }
  if (Options[kSoSymbol] != 0) Add(MessageText(STR_POLICY_SYMBOL));
  if (Options[kSoNumber] != 0) Add(MessageText(STR_POLICY_NUMBER));
  if (Options[kSoUpper] != 0) Add(MessageText(STR_POLICY_UPPER));
  if (Options[kSoLower] != 0) Add(MessageText(STR_POLICY_LOWER));
  // The sense is reversed here: zero means that spaces are not allowed, so the rule is shown for a
  // clear byte.
  if (Options[kSoSpaces] == 0) Add(MessageText(STR_POLICY_NO_SPACES));
  PoolPtr<CHAR16> Title(MessageText(STR_PASSWORD_POLICIES)), Button(MessageText(STR_OK));
  CHAR16 Empty[1] = {0};
  // A missing button or title text is replaced by an empty string, so the dialog does not receive
  // a null pointer.
  CHAR16 *Buttons[1] = {Button ? Button.Get() : Empty};
  Dialog->MessageListDialog(Title ? Title.Get() : Empty, Count, Lines.Get(), 1, Buttons, 0, 0);
  // The texts are freed only after the dialog has returned, because it reads them through Lines.
  for (UINT8 i = 0; i < Count; ++i) FreePool(Lines[i]);
}

// Combines two sources: the browser's copy of the options, which may differ from the stored
// variable, and the jumper state asked from system management mode.
EFI_STATUS CheckPasswordJumper() {
  UINT8 Copy[SECURITY_OPTIONS_SIZE] = {};
  const BOOLEAN CopyRead =
      !EFI_ERROR(HiiGetBrowserData(&gVendorVariableGuid, u"ZQ_SecurityOptions", sizeof Copy, Copy));
  // Answer starts at 0 and the status of SmmRequest is ignored, so a request that never reaches
  // Communicate leaves 0 behind.
  PLATFORM_STATE_REQUEST Request = {PLATFORM_STATE_SELECT_JUMPER, 0};
  SmmRequest(gPlatformStateSmmRequestGuid, &Request, sizeof Request);  // no answer: the jumper is in place
  if (Request.Answer != 0 && CopyRead && Copy[kSoJumper] == 1) {
    ShowMessage(STR_JUMPER_ERROR, STR_CONFIRM, STR_JUMPER_REMOVED, STR_JUMPER_REPLACE, STR_EMPTY_LINE);
    return EFI_INVALID_PARAMETER;
  }
  // An unreadable browser copy also refuses the action, but without the jumper message.
  return CopyRead ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// TRUE does not imply that Typed holds a password: the paths that return before the dialog leave
// it untouched.
BOOLEAN VerifyAdminPassword(TypedPassword *Typed) {
  UINT8 SmcInProgress = 0;
  UINTN Size = sizeof SmcInProgress;
  UINT32 Attributes = 0;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"SmcInProgress"), const_cast<EFI_GUID *>(&gVendorVariableGuid),
                                  &Attributes, &Size, &SmcInProgress)) &&
      SmcInProgress != 0)
    return TRUE;

  CREDENTIAL_RECORD Record;
  ZeroMem(&Record, sizeof Record);
  PoolPtr<CHAR16> Title(MessageTextInPlatformLanguage(STR_ADMIN_PASSWORD));
  PoolPtr<CHAR16> Prompt(MessageTextInPlatformLanguage(STR_ENTER_ADMIN_PASSWORD));
  auto *Store = LocateProtocolInterface<CREDENTIAL_STORE_PROTOCOL>(gCredentialStoreProtocolGuid);
  auto *Dialog = LocateProtocolInterface<SETUP_DIALOG_PROTOCOL>(gSetupDialogProtocolGuid);
  // A missing store, dialog or needed member refuses, since nothing could be checked without it.
  if (Store == nullptr || Dialog == nullptr || Store->GetRecords == nullptr || Dialog->PasswordEntryDialog == nullptr)
    return FALSE;

  // RecordSize tells the store that there is room for one record.
  UINTN RecordSize = sizeof Record, Count = 0;
  const EFI_STATUS Found = Store->GetRecords(u"AdminPW", u"", &RecordSize, &Record, &Count);
  // The store may report an absent password in two ways, as EFI_NOT_FOUND or as success with a
  // count of 0.
  if (Found == EFI_NOT_FOUND || (!EFI_ERROR(Found) && Count == 0)) return TRUE;  // no administrator password
  // Verification needs the Id of exactly one record, so several records are refused just like a
  // store error.
  if (EFI_ERROR(Found) || Count != 1) return FALSE;

  CHAR16 Empty[1] = {0};
  CHAR16 *PromptLines[1] = {Prompt ? Prompt.Get() : Empty};
  // The dialog writes the length and the text straight into Typed, so this function keeps no
  // second copy of the password.
  const EFI_STATUS Status = Dialog->PasswordEntryDialog(Title ? Title.Get() : Empty, TRUE, PromptLines, 1,
                                                        kPasswordMaxChars, Typed->LengthOut(), Typed->TextOut());
  BOOLEAN Verified = FALSE;
  if (!EFI_ERROR(Status)) {
    // Without a VerifyCredential member the result is FALSE, and the typed password is handled as
    // a wrong one.
    Verified = Store->VerifyCredential != nullptr &&
               Store->VerifyCredential(Record.Id, kCredentialClassFirmware, kCredentialKindPassword, Typed->Text(),
                                       Typed->Bytes());
    if (SoundsEnabled()) {
      if (Verified)
        gConfigurator.AudioAlert->PlaySuccess();
      else
        gConfigurator.AudioAlert->PlayFailure();
    }
  }
  // EFI_ABORTED is the one failure that stays silent; it still returns FALSE.
  if ((!EFI_ERROR(Status) && !Verified) || (EFI_ERROR(Status) && Status != EFI_ABORTED))
    ShowMessage(STR_ADMIN_PASSWORD, STR_OK, STR_INVALID_PASSWORD);
  // On failure nothing typed is left for the caller; on success the text stays because the caller
  // hands it on.
  if (!Verified) Typed->Wipe();
  return Verified;
}

VOID NotifyPasswordStateChanged(const CHAR16 *Name, BOOLEAN Set) {
  auto *Event = LocateProtocolInterface<PASSWORD_EVENT_PROTOCOL>(gPasswordEventProtocolGuid);
  // The receiver is optional: without it the notification is dropped, and the caller gets no
  // status.
  if (Event != nullptr && Event->PasswordStateChanged != nullptr) Event->PasswordStateChanged(Name, Set);
}

VOID RefreshSecurityOptions(BOOLEAN Commit) {
  auto *Store = LocateProtocolInterface<CREDENTIAL_STORE_PROTOCOL>(gCredentialStoreProtocolGuid);
  if (Store == nullptr) return;
  auto *Skip = LocateProtocolInterface<AUTH_SKIP_QUERY_PROTOCOL>(gAuthSkipQueryProtocolGuid);
  // Asks anew at each call; without the protocol the answer is FALSE both times, so the browser
  // copy is left alone.
  auto Skipping = [&] { return Skip != nullptr && Skip->ShouldSkip != nullptr && Skip->ShouldSkip(); };
  // Must be sampled before EndCredentialUpdate, because ending the update can change the answer.
  const BOOLEAN Before = Skipping();
  if (Store->EndCredentialUpdate != nullptr) Store->EndCredentialUpdate(Commit);
  // Only the change from skipping to not skipping goes on; the other three combinations of before
  // and after return here.
  if (!Before || Skipping()) return;
  // Authentication is no longer skipped: the browser shows the stored options again.
  UINT8 Options[SECURITY_OPTIONS_SIZE];
  // If the variable cannot be read, the browser keeps the copy it has instead of receiving zeros.
  if (!EFI_ERROR(ReadSecurityOptions(Options)))
    HiiSetBrowserData(&gVendorVariableGuid, u"ZQ_SecurityOptions", sizeof Options, Options);
}
