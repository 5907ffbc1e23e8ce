// The fingerprint screens of the power-on sign-in and their capture loop.
#include "auth/fingerprint.h"

#include "auth/dialog_lines.h"
#include "auth/gatekeeper_state.h"
#include "auth/gatekeeper_strings.h"
#include "auth/pictures.h"
#include "platform/memory.h"
#include "platform/pcd.h"
#include "platform/services.h"

namespace {

// Capture statuses the loop tells apart (the others are "nothing usable, capture again").
constexpr UINT16 kCaptureSensorFailure[] = {1, 2, 4, 5};
// Progress codes the loop itself reports after identifying a sample.
constexpr UINT8 kProgressVerified = 100;
constexpr UINT8 kProgressNotRecognized = 3;
// Time the success message stays up.
constexpr UINTN kVerifiedMessageMicroseconds = 800000;
// Captures in a row that give nothing usable before the sensor counts as failing (a broken
// sensor must not hold the sign-in for ever; the caller falls back to the password).
constexpr UINTN kMaxUnusableCaptures = 32;
// Escapes in a row at the fingerprint list before the pass gives up with EFI_ABORTED.
constexpr UINTN kMaxListEscapes = 32;
// Items of a credential choice: one per credential type.
constexpr UINTN kMaxChoiceItems = 4;

enum class CaptureMode { List, Choice, FingerprintOnly };

// One screen of the capture loop, reachable by the sensor's callback through the driver state.
struct CAPTURE_SCREEN {
  CaptureMode Mode;
  const CHAR16 *Title;
  USER_LIST_ITEM **Items;  // null-terminated
  UINTN ItemCount;
  UINT16 Selection;          // the item the screen reported as picked
  EFI_STATUS ScreenStatus;   // what the last drawing of the screen reported
};

CAPTURE_SCREEN *&ActiveScreen() { return reinterpret_cast<CAPTURE_SCREEN *&>(Gatekeeper().ActiveCapture); }

BOOLEAN IsSensorFailure(UINT16 CaptureStatus) {
  for (UINT16 S : kCaptureSensorFailure)
    if (S == CaptureStatus) return TRUE;
  return FALSE;
}

// The credential types of an account (two calls); *Count 0 when the store has none or fails.
VOID ReadCredentialTypes(CREDENTIAL_STORE_PROTOCOL *Store, UINT64 Id, UINT32 *Types, UINTN Max, UINTN *Count) {
  *Count = 0;
  if (Store == nullptr || Store->GetCredentialProviderId == nullptr || Store->GetCredentialTypes == nullptr) return;
  UINT8 Provider[kCredentialProviderIdBytes] = {};
  UINTN ProviderSize = sizeof(Provider);
  UINTN ProviderCount = 0;
  if (EFI_ERROR(Store->GetCredentialProviderId(Id, &ProviderSize, Provider, &ProviderCount))) return;
  UINTN Size = 0;
  UINTN N = 0;
  EFI_STATUS Status = Store->GetCredentialTypes(Id, Provider, &Size, nullptr, &N);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || Size % sizeof(UINT32) != 0) return;
  PoolPtr<UINT32> All(static_cast<UINT32 *>(AllocateZeroPool(Size)));
  if (!All) return;
  Status = Store->GetCredentialTypes(Id, Provider, &Size, All.Get(), &N);
  if (EFI_ERROR(Status)) return;
  // The store's count never reads beyond the buffer it filled.
  UINTN Filled = Size / sizeof(UINT32);
  if (N < Filled) Filled = N;
  for (UINTN i = 0; i < Filled && *Count < Max; ++i) Types[(*Count)++] = All[i];
}

// The buffers one capture hands over; wiped and freed when the owner goes.
class CaptureBuffers {
 public:
  CaptureBuffers() = default;
  CaptureBuffers(const CaptureBuffers &) = delete;
  CaptureBuffers &operator=(const CaptureBuffers &) = delete;
  ~CaptureBuffers() {
    if (Sample != nullptr) SecureZeroMem(Sample, SampleSize);
    if (Templates != nullptr) SecureZeroMem(Templates, UINTN(TemplateCount) * kFingerprintTemplateBytes);
    FreePool(Sample);
    FreePool(Templates);
    // The further buffer's size is the sensor's own; it is handed back without being read.
    FreePool(Extra);
  }
  UINT16 CaptureStatus = kCaptureStatusBeforeCall;
  VOID *Sample = nullptr;
  UINT32 SampleSize = 0;
  UINT16 TemplateCount = 0;
  VOID *Templates = nullptr;
  VOID *Extra = nullptr;
};

// Draws the screen of the active capture for one progress code; returns what the sensor is told:
// EFI_ABORTED (stop capturing) when the user picked an entry, else EFI_SUCCESS.
EFI_STATUS EFIAPI OnCaptureProgress(UINT8 ProgressCode, DIALOG_PICTURE *Picture) {
  CAPTURE_SCREEN *Screen = ActiveScreen();
  if (Screen == nullptr) return EFI_SUCCESS;
  GATEKEEPER_STATE &S = Gatekeeper();
  if (Picture != nullptr) S.CurrentPicture = Picture;
  DIALOG_PICTURE *Shown = S.CurrentPicture != nullptr ? S.CurrentPicture
                          : Screen->Mode == CaptureMode::List ? AccountPicture()
                                                              : FingerprintPicture();
  DialogLines Lines;
  if (Screen->Mode == CaptureMode::List) Lines.Add(FetchStringWithFallback(GK_STR_SELECT_A_USER));
  if (Screen->Mode == CaptureMode::Choice) {
    Lines.Add(FetchStringWithFallback(GK_STR_ENTER_PASSWORD_OR));
    Lines.Add(FetchStringWithFallback(GK_STR_SWIPE_TO_AUTHENTICATE));
  }
  Lines.Add(FetchStringWithFallback(ProgressCode == 0 ? GK_STR_SWIPE_YOUR_FINGER : GK_STR_EMPTY));
  const EFI_STRING_ID Message = FingerprintProgressMessage(ProgressCode, Picture != nullptr);
  Lines.Add(FetchStringWithFallback(Message));
  if (Message == GK_STR_FINGERPRINT_NOT_RECOGNIZED) Lines.Add(FetchStringWithFallback(GK_STR_SWIPE_AGAIN));
  S.RememberedMessage = Message;

  USER_LIST_DIALOG_PROTOCOL *Dialog = LocateProtocolInterface<USER_LIST_DIALOG_PROTOCOL>(gUserListDialogProtocolGuid);
  if (Dialog == nullptr || Dialog->Show == nullptr) {
    Screen->ScreenStatus = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  UINT16 Selection = 0;
  UINT64 Reported = EFI_NOT_READY;
  const EFI_STATUS Drawn = Dialog->Show(Screen->Title, Shown, 0, Screen->Items, Lines.List(), &Selection, &Reported,
                                        Screen->Mode == CaptureMode::List ? TRUE : FALSE);
  EFI_STATUS Status = EFI_ERROR(Drawn) ? Drawn : static_cast<EFI_STATUS>(Reported);
  // A pick of an entry that is not on the screen is no pick.
  if (Status == EFI_SUCCESS && Selection >= Screen->ItemCount) Status = EFI_NOT_READY;
  // A pick or an Escape stands until the capture loop has read it; a later drawing of the same
  // capture does not undo it.
  if (Screen->ScreenStatus != EFI_SUCCESS && Screen->ScreenStatus != EFI_ABORTED) {
    Screen->ScreenStatus = Status;
    if (Status == EFI_SUCCESS) Screen->Selection = Selection;
  }
  if (ProgressCode == kProgressVerified && gBS != nullptr) gBS->Stall(kVerifiedMessageMicroseconds);
  return Screen->ScreenStatus == EFI_SUCCESS ? EFI_ABORTED : EFI_SUCCESS;
}

// Identifies a sample against the accounts. List mode: any offered account; otherwise only
// Account. TRUE with *Id when the store matched the templates and verified the sample.
BOOLEAN Identify(CREDENTIAL_STORE_PROTOCOL *Store, const CaptureBuffers &B, const SIGN_IN_ACCOUNTS *Offered,
                 UINT64 Account, UINT64 *Id) {
  if (Store->MatchFingerprint == nullptr || Store->VerifyCredential == nullptr || B.Templates == nullptr ||
      B.TemplateCount == 0 || B.Sample == nullptr)
    return FALSE;
  UINT64 Matched = 0;
  if (EFI_ERROR(Store->MatchFingerprint(kCredentialClassUser, kCredentialKindFingerprint, B.Templates,
                                        UINTN(B.TemplateCount) * kFingerprintTemplateBytes, &Matched)))
    return FALSE;
  if (Offered != nullptr) {
    BOOLEAN Listed = FALSE;
    for (UINTN i = 0; i < Offered->OfferedCount; ++i) Listed = Listed || Offered->Ids[Offered->Offered[i]] == Matched;
    if (!Listed) return FALSE;
  } else if (Matched != Account) {
    return FALSE;
  }
  if (!Store->VerifyCredential(Matched, kCredentialClassUser, kCredentialKindFingerprint, B.Sample, B.SampleSize))
    return FALSE;
  *Id = Matched;
  return TRUE;
}

// The capture loop of one screen. EFI_SUCCESS with *Picked TRUE and Screen.Selection when the user
// picked an entry, or with *VerifiedId set (and *Picked FALSE) when a swipe was verified.
EFI_STATUS RunCaptureLoop(CREDENTIAL_STORE_PROTOCOL *Store, CAPTURE_SCREEN &Screen, const SIGN_IN_ACCOUNTS *Offered,
                          UINT64 Account, BOOLEAN *Picked, UINT64 *VerifiedId) {
  *Picked = FALSE;
  FINGERPRINT_SENSOR_PROTOCOL *Sensor = FingerprintSensor();
  if (Sensor == nullptr || Sensor->Capture == nullptr) return EFI_DEVICE_ERROR;
  CAPTURE_SCREEN *Outer = ActiveScreen();
  ActiveScreen() = &Screen;
  EFI_STATUS Result = EFI_DEVICE_ERROR;
  UINTN Unusable = 0;
  for (;;) {
    Screen.ScreenStatus = EFI_NOT_READY;
    CaptureBuffers B;
    PcdSetBool(kPcdFingerprintCapture, TRUE);
    const EFI_STATUS Status = Sensor->Capture(0, 0, &B.CaptureStatus, &B.Sample, &B.SampleSize, &B.TemplateCount,
                                              &B.Templates, &B.Extra, OnCaptureProgress, 0, 0);
    PcdSetBool(kPcdFingerprintCapture, FALSE);
    if (Status == EFI_UNSUPPORTED || IsSensorFailure(B.CaptureStatus)) {
      Result = EFI_DEVICE_ERROR;
      break;
    }
    if (!EFI_ERROR(Status) && B.CaptureStatus == kCaptureEndedByScreen && Screen.ScreenStatus == EFI_SUCCESS) {
      *Picked = TRUE;
      Result = EFI_SUCCESS;
      break;
    }
    if (!EFI_ERROR(Status) && B.CaptureStatus == kCaptureSampleTaken) {
      Unusable = 0;
      UINT64 Id = 0;
      const BOOLEAN Verified = Identify(Store, B, Offered, Account, &Id);
      if (Verified) Gatekeeper().FingerprintVerified = TRUE;
      OnCaptureProgress(Verified ? kProgressVerified : kProgressNotRecognized, nullptr);
      if (Verified) {
        *VerifiedId = Id;
        Result = EFI_SUCCESS;
        break;
      }
    } else if (++Unusable >= kMaxUnusableCaptures) {
      Result = EFI_DEVICE_ERROR;
      break;
    }
    if (Screen.ScreenStatus == EFI_SUCCESS) {
      *Picked = TRUE;
      Result = EFI_SUCCESS;
      break;
    }
    if (Screen.ScreenStatus == EFI_ABORTED) {
      Result = EFI_ABORTED;
      break;
    }
  }
  ActiveScreen() = Outer;
  return Result;
}

// Items of the user-list dialog: {text, index, 0xFF, 0xFF, 0, 0}, and the null-terminated list.
class UserListItems {
 public:
  explicit UserListItems(UINTN Capacity)
      : Items_(static_cast<USER_LIST_ITEM *>(AllocateZeroPool(Capacity * sizeof(USER_LIST_ITEM)))),
        List_(static_cast<USER_LIST_ITEM **>(AllocateZeroPool((Capacity + 1) * sizeof(USER_LIST_ITEM *)))),
        Capacity_(Capacity) {}
  BOOLEAN Ok() const { return Items_ && List_; }
  VOID Add(CHAR16 *Text, UINT64 Index) {
    if (Count_ >= Capacity_) return;
    USER_LIST_ITEM &I = Items_[Count_];
    I.Text = Text;
    I.Index = Index;
    I.Reserved0 = 0xFF;
    I.Reserved1 = 0xFF;
    List_[Count_] = &I;
    ++Count_;
  }
  USER_LIST_ITEM **List() const { return List_.Get(); }
  UINTN Count() const { return Count_; }
  UINT64 IndexAt(UINTN Item) const { return Items_[Item].Index; }

 private:
  PoolPtr<USER_LIST_ITEM> Items_;
  PoolPtr<USER_LIST_ITEM *> List_;
  UINTN Capacity_;
  UINTN Count_ = 0;
};

}  // namespace

FINGERPRINT_SENSOR_PROTOCOL *FingerprintSensor() {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (!S.SensorLookedUp) {
    S.Sensor = LocateProtocolInterface<FINGERPRINT_SENSOR_PROTOCOL>(gFingerprintSensorProtocolGuid);
    S.SensorLookedUp = S.Sensor != nullptr;
  }
  return S.Sensor;
}

BOOLEAN HasEnrolledFingerprint(CREDENTIAL_STORE_PROTOCOL *Store, UINT64 Id) {
  UINT32 Types[kMaxChoiceItems];
  UINTN Count = 0;
  ReadCredentialTypes(Store, Id, Types, kMaxChoiceItems, &Count);
  for (UINTN i = 0; i < Count; ++i)
    if (Types[i] == kCredentialTypeFingerprint) return TRUE;
  return FALSE;
}

EFI_STRING_ID FingerprintProgressMessage(UINT8 ProgressCode, BOOLEAN PassedPicture) {
  const GATEKEEPER_STATE &S = Gatekeeper();
  switch (ProgressCode) {
    case 0:
    case 1:
    case 2:
    case 255:
      return PassedPicture && S.RememberedMessage != 0 ? S.RememberedMessage : GK_STR_BLANK;
    case 4:
    case 90:
      return GK_STR_EMPTY;
    case 10:
    case 11:
    case 14:
      return GK_STR_SWIPE_WHOLE_FINGER;
    case 12:
      return GK_STR_SWIPE_SLOWER;
    case 13:
      return GK_STR_SWIPE_FASTER;
    case kProgressVerified:
      return S.FingerprintVerified ? GK_STR_FINGERPRINT_VERIFIED : GK_STR_BLANK;
    default:
      return GK_STR_FINGERPRINT_NOT_RECOGNIZED;
  }
}

EFI_STATUS FingerprintAccountList(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title,
                                  const SIGN_IN_ACCOUNTS &Accounts, UINTN *Chosen, BOOLEAN *Verified) {
  *Verified = FALSE;
  if (FingerprintSensor() == nullptr) return EFI_DEVICE_ERROR;
  UserListItems Items(Accounts.OfferedCount);
  if (!Items.Ok()) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < Accounts.OfferedCount; ++i) Items.Add(Accounts.Names[Accounts.Offered[i]], Accounts.Offered[i]);
  CAPTURE_SCREEN Screen = {CaptureMode::List, Title, Items.List(), Items.Count(), 0, EFI_NOT_READY};
  for (UINTN Escapes = 0;;) {
    BOOLEAN Picked = FALSE;
    UINT64 Id = 0;
    const EFI_STATUS Status = RunCaptureLoop(Store, Screen, &Accounts, 0, &Picked, &Id);
    if (Status == EFI_ABORTED && ++Escapes < kMaxListEscapes) continue;  // the list stays until a choice
    if (EFI_ERROR(Status)) return Status;
    if (Picked) {
      *Chosen = static_cast<UINTN>(Items.IndexAt(Screen.Selection));
      return EFI_SUCCESS;
    }
    for (UINTN i = 0; i < Accounts.OfferedCount; ++i) {
      if (Accounts.Ids[Accounts.Offered[i]] == Id) {
        *Chosen = Accounts.Offered[i];
        *Verified = TRUE;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
}

EFI_STATUS FingerprintCredentialChoice(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title, UINT64 Id, UINT32 *Type,
                                       BOOLEAN *Verified) {
  *Verified = FALSE;
  UINT32 Types[kMaxChoiceItems];
  UINTN TypeCount = 0;
  ReadCredentialTypes(Store, Id, Types, kMaxChoiceItems, &TypeCount);
  PoolPtr<CHAR16> Password(FetchStringWithFallback(GK_STR_PASSWORD));
  PoolPtr<CHAR16> Fingerprint(FetchStringWithFallback(GK_STR_FINGERPRINT));
  UserListItems Items(kMaxChoiceItems);
  if (!Items.Ok()) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < TypeCount; ++i) {
    if (Types[i] == kCredentialTypePassword) Items.Add(Password.Get(), Types[i]);
    if (Types[i] == kCredentialTypeFingerprint) Items.Add(Fingerprint.Get(), Types[i]);
  }
  CAPTURE_SCREEN Screen = {CaptureMode::Choice, Title, Items.List(), Items.Count(), 0, EFI_NOT_READY};
  BOOLEAN Picked = FALSE;
  UINT64 Matched = 0;
  const EFI_STATUS Status = RunCaptureLoop(Store, Screen, nullptr, Id, &Picked, &Matched);
  if (EFI_ERROR(Status)) return Status;
  if (Picked) {
    *Type = static_cast<UINT32>(Items.IndexAt(Screen.Selection));
  } else {
    *Verified = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FingerprintOnly(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Title, CHAR16 *Name, UINT64 Id) {
  UserListItems Items(1);
  if (!Items.Ok()) return EFI_OUT_OF_RESOURCES;
  Items.Add(Name, 0);
  CAPTURE_SCREEN Screen = {CaptureMode::FingerprintOnly, Title, Items.List(), Items.Count(), 0, EFI_NOT_READY};
  for (UINTN Picks = 0;;) {
    BOOLEAN Picked = FALSE;
    UINT64 Matched = 0;
    const EFI_STATUS Status = RunCaptureLoop(Store, Screen, nullptr, Id, &Picked, &Matched);
    if (EFI_ERROR(Status)) return Status;
    if (!Picked) return EFI_SUCCESS;
    // Picking the account itself asks for a swipe again.
    if (++Picks >= kMaxUnusableCaptures) return EFI_ABORTED;
  }
}
