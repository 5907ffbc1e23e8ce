// Service operation 2: the power-on sign-in with its account list.
#include "auth/sign_in.h"

#include "auth/auth_policy.h"
#include "auth/credential_records.h"
#include "auth/dialog_lines.h"
#include "auth/fingerprint.h"
#include "auth/gatekeeper_state.h"
#include "auth/gatekeeper_strings.h"
#include "auth/password_prompt.h"
#include "auth/pictures.h"
#include "interfaces/auth_components.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/strings.h"

namespace {

constexpr UINTN kDisplayNameChars = 87;

BOOLEAN DomainAccountsIncluded() {
  SIGN_IN_OPTIONS_PROTOCOL *Options = LocateProtocolInterface<SIGN_IN_OPTIONS_PROTOCOL>(gSignInOptionsProtocolGuid);
  if (Options == nullptr || Options->GetOptions == nullptr) return FALSE;
  UINT8 Block[kSignInOptionsBytes] = {};
  if (EFI_ERROR(Options->GetOptions(Block))) return FALSE;
  return Block[kSignInOptionDomainAccounts] != 0;
}

// The accounts of the sign-in and their display names.
class AccountList {
 public:
  AccountList() = default;
  AccountList(const AccountList &) = delete;
  AccountList &operator=(const AccountList &) = delete;
  ~AccountList() {
    // Names_ is null when the names were never built or their array could not be allocated.
    if (Names_ != nullptr)
      for (UINTN i = 0; i < Count_; ++i) FreePool(Names_[i]);
    FreePool(Names_);
  }

  EFI_STATUS Read(CREDENTIAL_STORE_PROTOCOL *Store, BOOLEAN IncludeDomains) {
    EFI_STATUS Status = ReadRecordList(Store, u"*", IncludeDomains ? u"*" : u"", &Records_, &Count_);
    if (EFI_ERROR(Status)) return Status;
    if (IncludeDomains && Count_ > 1) {
      for (UINTN i = 0; i < Count_;) {
        if (ClassifyRecord(Records_[i]) == RecordKind::PowerOn) {
          for (UINTN k = i; k + 1 < Count_; ++k) Records_[k] = Records_[k + 1];
          --Count_;
        } else {
          ++i;
        }
      }
    }
    return EFI_SUCCESS;
  }

  // Administrator = "BIOS Administrator", power-on = "POST Power-On Password", user account =
  // Domain\Name or Name.
  EFI_STATUS BuildNames(const CHAR16 *Administrator, const CHAR16 *PowerOn) {
    Names_ = static_cast<CHAR16 **>(AllocateZeroPool((Count_ + 1) * sizeof(CHAR16 *)));
    if (Names_ == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN i = 0; i < Count_; ++i) {
      auto *Name = static_cast<CHAR16 *>(AllocateZeroPool(kDisplayNameChars * sizeof(CHAR16)));
      if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
      Names_[i] = Name;
      const CREDENTIAL_RECORD &R = Records_[i];
      switch (ClassifyRecord(R)) {
        case RecordKind::Administrator:
          StrCpyS(Name, kDisplayNameChars, Administrator);
          break;
        case RecordKind::PowerOn:
          StrCpyS(Name, kDisplayNameChars, PowerOn);
          break;
        default: {
          CHAR16 Domain[kCredentialDomainChars];
          CHAR16 Account[kCredentialNameChars];
          CopyMem(Domain, R.Domain, sizeof(Domain));
          CopyMem(Account, R.Name, sizeof(Account));
          Domain[kCredentialDomainChars - 1] = 0;
          Account[kCredentialNameChars - 1] = 0;
          if (Domain[0] != 0) {
            StrCpyS(Name, kDisplayNameChars, Domain);
            StrCatS(Name, kDisplayNameChars, u"\\");
          }
          StrCatS(Name, kDisplayNameChars, Account);
        }
      }
    }
    return EFI_SUCCESS;
  }

  BOOLEAN AllAdministrator() const {
    for (UINTN i = 0; i < Count_; ++i)
      if (ClassifyRecord(Records_[i]) != RecordKind::Administrator) return FALSE;
    return TRUE;
  }

  UINTN Count() const { return Count_; }
  const CREDENTIAL_RECORD &Record(UINTN i) const { return Records_[i]; }
  CHAR16 *Name(UINTN i) const { return Names_[i]; }
  CHAR16 *const *Names() const { return Names_; }

 private:
  PoolPtr<CREDENTIAL_RECORD> Records_;
  UINTN Count_ = 0;
  CHAR16 **Names_ = nullptr;
};

// The plain account list (dialog operation 10). *Chosen is an index of the account list.
EFI_STATUS ChooseFromList(POST_DIALOG_PROTOCOL *Dialog, const CHAR16 *Title, const AccountList &Accounts,
                          const UINTN *Offered, UINTN OfferedCount, UINTN *Chosen) {
  DialogLines Lines;
  Lines.Add(FetchStringWithFallback(GK_STR_SELECT_A_USER));
  PoolPtr<DIALOG_ITEM> Items(static_cast<DIALOG_ITEM *>(AllocateZeroPool(OfferedCount * sizeof(DIALOG_ITEM))));
  PoolPtr<DIALOG_ITEM *> List(static_cast<DIALOG_ITEM **>(AllocateZeroPool((OfferedCount + 1) * sizeof(DIALOG_ITEM *))));
  if (!Items || !List) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < OfferedCount; ++i) {
    Items[i].Text = Accounts.Name(Offered[i]);
    Items[i].Value = Offered[i];
    List[i] = &Items[i];
  }
  DIALOG_PICTURE *Picture = AccountPicture();
  UINTN Failures = 0;
  for (;;) {
    UINT64 Selected = 0;
    const EFI_STATUS Status = Dialog->ListBox(Title, Picture, Lines.List(), List.Get(), 0, TRUE, FALSE, 0, &Selected,
                                              FALSE, FALSE, FALSE);
    if (!EFI_ERROR(Status) && Selected < OfferedCount) {
      *Chosen = Offered[Selected];
      return EFI_SUCCESS;
    }
    // A list that keeps failing without input ends the sign-in with its error.
    if (EFI_ERROR(Status) && Status != EFI_ABORTED && ++Failures >= kMaxDialogFailures) return Status;
    if (Status == EFI_ABORTED && ++Failures >= kMaxDialogFailures * 4) return Status;
  }
}

// One account of the sign-in: with an enrolled fingerprint and a sensor the credential choice
// decides between the password prompt and the fingerprint-only screen; otherwise the password
// prompt. A failing sensor leaves the password prompt.
EFI_STATUS SignInAccount(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title, const CREDENTIAL_RECORD &Record,
                         CHAR16 *Name) {
  PROMPT_FLAGS Flags = {};
  Flags.EscapeCancels = TRUE;
  Flags.LockOnFailure = TRUE;
  if (FingerprintSensor() == nullptr || !HasEnrolledFingerprint(Store, Record.Id))
    return RunPasswordPrompt(&Record, Flags);
  UINT32 Type = kCredentialTypePassword;
  BOOLEAN Verified = FALSE;
  const EFI_STATUS Status = FingerprintCredentialChoice(Store, Title, Record.Id, &Type, &Verified);
  if (Status == EFI_DEVICE_ERROR) return RunPasswordPrompt(&Record, Flags);
  if (EFI_ERROR(Status)) return Status;
  if (Verified) return EFI_SUCCESS;
  if (Type == kCredentialTypePassword) return RunPasswordPrompt(&Record, Flags);
  if (Type == kCredentialTypeFingerprint) return FingerprintOnly(Store, Title, Name, Record.Id);
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS EFIAPI AuthenticateUser() {
  if (AuthenticationSkipped()) {
    TraceInfo("power-on sign-in: skipped (the platform's skip query asks for it)");
    return EFI_SUCCESS;
  }
  if (WokeByLan()) {
    TraceInfo("power-on sign-in: skipped (woken by LAN)");
    return EFI_SUCCESS;
  }
  EFI_STATUS Status;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return Status;
  CREDENTIAL_RECORD SignedIn = {};
  UINTN Size = sizeof(SignedIn);
  if (!EFI_ERROR(Store->GetSignedInRecord(&Size, &SignedIn))) {
    TraceInfo("power-on sign-in: a user is signed in already");
    return EFI_SUCCESS;
  }

  AccountList Accounts;
  Status = Accounts.Read(Store, DomainAccountsIncluded());
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<CHAR16> Title(FetchString(GK_STR_POWER_ON_AUTHENTICATION));
  PoolPtr<CHAR16> Empty(FetchString(GK_STR_EMPTY));
  PoolPtr<CHAR16> Administrator(FetchString(GK_STR_BIOS_ADMINISTRATOR));
  PoolPtr<CHAR16> PowerOn(FetchString(GK_STR_POST_POWER_ON_PASSWORD));
  if (!Title || !Empty || !Administrator || !PowerOn) return EFI_OUT_OF_RESOURCES;
  Status = Accounts.BuildNames(Administrator.Get(), PowerOn.Get());
  if (EFI_ERROR(Status)) return Status;
  if (Accounts.AllAdministrator()) {
    TraceInfo("power-on sign-in: no prompt, only administrator records");
    return EFI_SUCCESS;
  }

  POST_DIALOG_PROTOCOL *Dialog = nullptr;
  const EFI_STATUS Located = gBS->LocateProtocol(&gPostDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dialog));
  PoolPtr<UINTN> Offered(static_cast<UINTN *>(AllocateZeroPool(Accounts.Count() * sizeof(UINTN))));
  PoolPtr<UINT64> Ids(static_cast<UINT64 *>(AllocateZeroPool(Accounts.Count() * sizeof(UINT64))));
  if (!Offered || !Ids) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < Accounts.Count(); ++i) Ids[i] = Accounts.Record(i).Id;

  // Whether any account has an enrolled fingerprint (asked only with a sensor; the first hit ends
  // the search).
  BOOLEAN AnyFingerprint = FALSE;
  if (FingerprintSensor() != nullptr)
    for (UINTN i = 0; i < Accounts.Count() && !AnyFingerprint; ++i)
      AnyFingerprint = HasEnrolledFingerprint(Store, Ids[i]);

  BeginPrompt();
  const BOOLEAN PromptWas = GetPromptInProgress();
  SetPromptInProgress(TRUE);
  EFI_STATUS Previous = EFI_SUCCESS;
  UINTN Passes = 0;
  for (;;) {
    UINTN OfferedCount = 0;
    const BOOLEAN OfferAdmin = AdminOfferedAtPowerOn() || Previous == EFI_ABORTED;
    for (UINTN i = 0; i < Accounts.Count(); ++i)
      if (OfferAdmin || ClassifyRecord(Accounts.Record(i)) != RecordKind::Administrator) Offered[OfferedCount++] = i;
    UINTN Chosen = Offered[0];
    BOOLEAN Verified = FALSE;
    if (OfferedCount >= 2) {
      Status = EFI_DEVICE_ERROR;
      if (AnyFingerprint) {
        const SIGN_IN_ACCOUNTS List = {Accounts.Names(), Ids.Get(), Offered.Get(), OfferedCount};
        Status = FingerprintAccountList(Store, Title.Get(), List, &Chosen, &Verified);
      }
      if (Status == EFI_DEVICE_ERROR) {
        if (EFI_ERROR(Located) || Dialog == nullptr) {
          Status = EFI_ERROR(Located) ? Located : EFI_NOT_FOUND;
          break;
        }
        Status = ChooseFromList(Dialog, Title.Get(), Accounts, Offered.Get(), OfferedCount, &Chosen);
      }
      if (EFI_ERROR(Status)) break;
    }
    // A swipe at the list identified and verified the account: signed in.
    Status = Verified ? EFI_SUCCESS : SignInAccount(Store, Title.Get(), Accounts.Record(Chosen), Accounts.Name(Chosen));
    if (Status == EFI_SUCCESS) break;
    if (Status == EFI_SECURITY_VIOLATION) ShowLockScreen();
    // Escape (or another error) goes back to the list; a pass that keeps failing without input
    // ends the sign-in with its error.
    if (Status != EFI_ABORTED && ++Passes >= kMaxDialogFailures) break;
    Previous = Status;
  }
  SetPromptInProgress(PromptWas);
  EndPrompt();
  TraceInfo("power-on sign-in: %r", Status);
  return Status;
}
