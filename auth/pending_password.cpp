// Service operation 3: a power-on password that an operating-system user asked for is confirmed
// at the keyboard (F1) or dropped (F2, or any failure of the screen).
#include "auth/pending_password.h"

#include "auth/auth_policy.h"
#include "auth/credential_records.h"
#include "auth/gatekeeper_strings.h"
#include "interfaces/key_prompt.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace {

constexpr UINT16 kScanF1 = 0x0B;
constexpr UINT16 kScanF2 = 0x0C;

// TRUE only for F1 on a screen that was shown.
BOOLEAN AskToAccept(const CREDENTIAL_RECORD &Pending) {
  KEY_PROMPT_PROTOCOL *Prompt = LocateProtocolInterface<KEY_PROMPT_PROTOCOL>(gKeyPromptProtocolGuid);
  if (Prompt == nullptr || Prompt->ShowKeyPrompt == nullptr) return FALSE;
  PoolPtr<CHAR16> Title(FetchString(GK_STR_PASSWORD_CONFIRMATION));
  PoolPtr<CHAR16> Texts[6];
  UINTN Count = 0;
  const RecordKind Kind = ClassifyRecord(Pending);
  if (Kind == RecordKind::PendingPowerOn) Texts[Count++].Reset(FetchString(GK_STR_OS_REQUESTED_POWER_ON));
  if (Kind == RecordKind::Administrator) Texts[Count++].Reset(FetchString(GK_STR_OS_REQUESTED_ADMIN));
  static constexpr EFI_STRING_ID kFollowing[] = {GK_STR_PRESS_KEY_TO_ACCEPT_OR_REJECT, GK_STR_EMPTY, GK_STR_EMPTY,
                                                 GK_STR_F1_ACCEPT, GK_STR_F2_REJECT};
  for (EFI_STRING_ID Id : kFollowing) Texts[Count++].Reset(FetchString(Id));
  const CHAR16 *Lines[6];
  for (UINTN i = 0; i < Count; ++i) Lines[i] = Texts[i].Get() != nullptr ? Texts[i].Get() : u"";
  const EFI_INPUT_KEY Keys[2] = {{kScanF1, 0}, {kScanF2, 0}};
  UINTN Selected = 1;
  BeginPrompt();
  const EFI_STATUS Status =
      Prompt->ShowKeyPrompt(Title.Get() != nullptr ? Title.Get() : u"", Lines, Count, Keys, 2, FALSE, nullptr, &Selected, TRUE);
  EndPrompt();
  return !EFI_ERROR(Status) && Selected == 0;
}

}  // namespace

EFI_STATUS EFIAPI ProcessPendingPowerOnPassword() {
  CREDENTIAL_RECORD Pending;
  ZeroMem(&Pending, sizeof(Pending));
  if (WokeByLan()) return EFI_SUCCESS;
  EFI_STATUS Status;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return Status;
  UINTN Count = 0;
  Status = ReadSingleRecord(Store, kPendingRecordName, &Pending, &Count);
  if (EFI_ERROR(Status) || Count != 1) return Status;
  if (AuthenticationSkipped() || AskToAccept(Pending)) return Store->CommitPendingRecord(Pending.Id, kPowerOnRecordName);
  // The store reports a removal with a low byte of TRUE; that is a success here, and a result
  // that removed nothing is not reported as one.
  const EFI_STATUS Deleted = Store->DeleteCredential(Pending.Id);
  if (EFI_ERROR(Deleted)) return Deleted;
  return (Deleted & 0xFF) == TRUE ? EFI_SUCCESS : EFI_NOT_FOUND;
}
