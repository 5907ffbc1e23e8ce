/*
 * Answers platform requests with values set beforehand and records what was asked. The
 * platform-info function gets no object, so its thunk uses a file-wide pointer to the object
 * constructed last; the two SMM handlers get theirs as Dispatch's Context. Both handlers read and
 * answer the request in place, right behind the communicate header. Their return value tells only
 * whether the buffer was usable, while the outcome goes into the request's Answer or Status field.
 */
#include "fakes/setup_platform.h"

#include "platform/uefi_smm.h"

// The protocol table is the first member, so the object's address is the interface's.
static_assert(__is_standard_layout(PlatformInfoStandIn), "stand-in must be standard-layout");

namespace {
PlatformInfoStandIn *gActiveInfo = nullptr;

VOID CopyBytes(VOID *To, const VOID *From, UINTN N) {
  for (UINTN I = 0; I < N; ++I) static_cast<UINT8 *>(To)[I] = static_cast<const UINT8 *>(From)[I];
}
}  // namespace

PlatformInfoStandIn::PlatformInfoStandIn() {
  Protocol_.GetPlatformInfo = GetThunk;
  gActiveInfo = this;
}
PlatformInfoStandIn::~PlatformInfoStandIn() {
  if (gActiveInfo == this) gActiveInfo = nullptr;
}
VOID PlatformInfoStandIn::SetRecord(const UINT8 *Record) { CopyBytes(Record_, Record, sizeof Record_); }

EFI_STATUS PlatformInfoStandIn::Get(UINT8 *Record) {
  // Counted before the checks, so calls that fail are included.
  ++Calls_;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  if (Status_ != EFI_SUCCESS) return Status_;
  CopyBytes(Record, Record_, sizeof Record_);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformInfoStandIn::GetThunk(UINT8 *Record) {
  return gActiveInfo != nullptr ? gActiveInfo->Get(Record) : EFI_NOT_READY;
}

EFI_STATUS PlatformStateHandler::Handle(VOID *CommBuffer, UINTN CommSize) {
  // A null CommSize arrives from Dispatch as 0 and is refused here.
  if (CommBuffer == nullptr || CommSize < SMM_COMMUNICATE_HEADER_SIZE + sizeof(PLATFORM_STATE_REQUEST))
    return EFI_INVALID_PARAMETER;
  ++Count_;
  auto *R = reinterpret_cast<PLATFORM_STATE_REQUEST *>(static_cast<UINT8 *>(CommBuffer) + SMM_COMMUNICATE_HEADER_SIZE);
  LastSelector_ = R->Selector;
  // Selectors 0 and 1 have a settable answer; a selector of 2 or more gets 0, yet is still counted
  // and succeeds.
  R->Answer = R->Selector < 2 ? Answers_[R->Selector] : 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformStateHandler::Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize) {
  return static_cast<PlatformStateHandler *>(Context)->Handle(CommBuffer, CommSize != nullptr ? *CommSize : 0);
}

EFI_STATUS FactoryDataHandler::Handle(VOID *CommBuffer, UINTN CommSize) {
  if (CommBuffer == nullptr || CommSize < SMM_COMMUNICATE_HEADER_SIZE + sizeof(FACTORY_DATA_REQUEST))
    return EFI_INVALID_PARAMETER;
  auto *R = reinterpret_cast<FACTORY_DATA_REQUEST *>(static_cast<UINT8 *>(CommBuffer) + SMM_COMMUNICATE_HEADER_SIZE);
  const UINT8 Function = static_cast<UINT8>(R->Function);
  // The extra zeroed element keeps the text terminated even when it is cut at 260 characters. N
  // excludes the NUL, which is why the copies below run to I <= N.
  CHAR16 Text[kMaxTextChars + 1] = {};
  // The buffer carries the text's address as a number, not the text itself; a null address counts
  // as an empty text.
  const CHAR16 *Sent = reinterpret_cast<const CHAR16 *>(static_cast<UINTN>(R->Text));
  UINTN N = 0;
  if (Sent != nullptr)
    for (; N < kMaxTextChars && Sent[N] != 0; ++N) Text[N] = Sent[N];
  if (Count_ < kMaxRequests) {
    Request &Q = Requests_[Count_];
    Q.Function = Function;
    // Must be read before the answer overwrites the same field at the end.
    Q.StatusSeen = R->Status;
    for (UINTN I = 0; I <= N; ++I) Q.Text[I] = Text[I];
  }
  // Goes on past kMaxRequests; Kept() limits the accessors to the first eight requests.
  ++Count_;
  EFI_STATUS Answer = Answer_;
  // A failing general answer takes precedence over every function, and nothing is stored then.
  if (!EFI_ERROR(Answer)) {
    if (Function == FACTORY_DATA_CHECK_FEATURE_BYTE) {
      Answer = CheckAnswer_;
    } else if (Function == FACTORY_DATA_STORE_FEATURE_BYTE || Function == FACTORY_DATA_STORE_BUILD_ID) {
      CHAR16 *Kept = Function == FACTORY_DATA_STORE_FEATURE_BYTE ? FeatureByte_ : BuildId_;
      for (UINTN I = 0; I <= N; ++I) Kept[I] = Text[I];
      (Function == FACTORY_DATA_STORE_FEATURE_BYTE ? HasFeatureByte_ : HasBuildId_) = TRUE;
    } else {
      Answer = EFI_UNSUPPORTED;
    }
  }
  R->Status = Answer;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FactoryDataHandler::Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize) {
  return static_cast<FactoryDataHandler *>(Context)->Handle(CommBuffer, CommSize != nullptr ? *CommSize : 0);
}
