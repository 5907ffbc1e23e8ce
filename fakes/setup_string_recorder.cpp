// The setup string channel stand-in: fixed storage, calls routed to the installed instance.
#include "fakes/setup_string_recorder.h"

#include "fakes/fake_bytes.h"

// Records each text sent through the protocol in two places: a history in call order and a table
// with the latest text per string ID. The static entry point gets no object, so it forwards to the
// instance that a successful Install put into a file-wide pointer. Record fills both stores, calls
// the hook and returns the configured answer. The text queries return pointers into this storage,
// so Reset, or for Last a new text with the same ID, changes what they point to.
static_assert(__is_standard_layout(SetupStringRecorder), "the interface is the object's first member");

namespace {

SetupStringRecorder *gInstalledRecorder = nullptr;

using fakes::ZeroBytes;

// Copies S into Out (Capacity characters, always terminated); TRUE when it had to be cut.
BOOLEAN CopyCut(CHAR16 *Out, UINTN Capacity, const CHAR16 *S) {
  UINTN N = 0;
  while (N + 1 < Capacity && S[N] != 0) {
    Out[N] = S[N];
    ++N;
  }
  Out[N] = 0;
  // With Capacity 4, "ABC" fits and gives FALSE, while "ABCD" is kept as "ABC" and gives TRUE.
  // Capacity must be at least 1 for the terminator.
  return S[N] != 0;
}

}  // namespace

VOID SetupStringRecorder::Reset() {
  ZeroBytes(&Protocol_, sizeof Protocol_);
  ZeroBytes(History_, sizeof History_);
  ZeroBytes(Latest_, sizeof Latest_);
  HistoryCount_ = LatestCount_ = Calls_ = 0;
  Answer_ = EFI_SUCCESS;
  // Has to follow the zeroing above. Handle and hook are untouched, so an installed recorder can
  // be reset.
  Protocol_.SetSetupString = OnSetSetupString;
}

EFI_STATUS SetupStringRecorder::Install(EFI_BOOT_SERVICES *Bs) {
  if (Bs == nullptr) return EFI_INVALID_PARAMETER;
  // A null handle makes the boot service create a new one.
  Handle_ = nullptr;
  EFI_STATUS S = Bs->InstallProtocolInterface(&Handle_, &gSetupStringProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
  if (S == EFI_SUCCESS) gInstalledRecorder = this;
  return S;
}

EFI_STATUS SetupStringRecorder::Uninstall(EFI_BOOT_SERVICES *Bs) {
  if (Bs == nullptr || Handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS S = Bs->UninstallProtocolInterface(Handle_, &gSetupStringProtocolGuid, &Protocol_);
  // After a failure the handle stays, so Uninstall can be called again.
  if (S == EFI_SUCCESS) Handle_ = nullptr;
  if (gInstalledRecorder == this) gInstalledRecorder = nullptr;
  return S;
}

EFI_STATUS EFIAPI SetupStringRecorder::OnSetSetupString(UINT32 StringId, CHAR16 *Text) {
  if (gInstalledRecorder == nullptr) return EFI_NOT_READY;
  return gInstalledRecorder->Record(StringId, Text);
}

EFI_STATUS SetupStringRecorder::Record(UINT32 StringId, const CHAR16 *Text) {
  ++Calls_;
  // Each record holds 4096 characters, so this local takes over 8 KB of stack.
  TextRecord Entry;
  ZeroBytes(&Entry, sizeof Entry);
  Entry.Id = StringId;
  Entry.Present = Text != nullptr;
  if (Text != nullptr) Entry.Cut = CopyCut(Entry.Chars, kMaxTextChars, Text);

  if (HistoryCount_ < kMaxHistory) History_[HistoryCount_++] = Entry;

  Latest *Slot = const_cast<Latest *>(Find(StringId));
  // Once 128 IDs are known, a new one gets no slot: CallsFor gives 0 and Last null for it, though
  // Calls_ still counts it.
  if (Slot == nullptr && LatestCount_ < kMaxIds) Slot = &Latest_[LatestCount_++];
  if (Slot != nullptr) {
    Slot->Value = Entry;
    ++Slot->Calls;
  }
  // The hook gets the caller's whole text, not the cut copy, and runs after both stores are
  // updated.
  if (Hook_ != nullptr && !EFI_ERROR(Answer_) && Text != nullptr) Hook_(HookContext_, StringId, Text);
  return Answer_;
}

const SetupStringRecorder::Latest *SetupStringRecorder::Find(UINT32 StringId) const {
  for (UINTN i = 0; i < LatestCount_; ++i)
    if (Latest_[i].Value.Id == StringId) return &Latest_[i];
  return nullptr;
}

UINT32 SetupStringRecorder::HistoryId(UINTN Index) const { return Index < HistoryCount_ ? History_[Index].Id : 0; }

const CHAR16 *SetupStringRecorder::HistoryText(UINTN Index) const {
  // A null text and an index past the end look the same to the caller; HistoryCount tells them
  // apart.
  if (Index >= HistoryCount_ || !History_[Index].Present) return nullptr;
  return History_[Index].Chars;
}

UINTN SetupStringRecorder::CallsFor(UINT32 StringId) const {
  const Latest *L = Find(StringId);
  return L != nullptr ? L->Calls : 0;
}

const CHAR16 *SetupStringRecorder::Last(UINT32 StringId) const {
  const Latest *L = Find(StringId);
  return L != nullptr && L->Value.Present ? L->Value.Chars : nullptr;
}

BOOLEAN SetupStringRecorder::WasCut(UINT32 StringId) const {
  const Latest *L = Find(StringId);
  return L != nullptr && L->Value.Cut;
}
