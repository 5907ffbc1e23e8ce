// The prompt-bracket stand-in: balanced BeginPrompt/EndPrompt per caller.
#include "fakes/prompt_bracket.h"

// Keeps open prompts as a fixed-depth stack of caller IDs. Install publishes the protocol table
// and points a file-wide pointer at the object; the static operations find their state through
// that pointer and return EFI_NOT_READY while it is null. A begin pushes the caller's ID and an
// end pops it if the same ID is on top; the optional hook then gets the new depth.
static_assert(__is_standard_layout(PromptBracket), "the interface is the first member");

namespace {

// The instance that answers the operations (which get no interface argument).
PromptBracket *gInstalledBracket = nullptr;

BOOLEAN SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *Y = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (X[i] != Y[i]) return FALSE;
  }
  return TRUE;
}

}  // namespace

PromptBracket::PromptBracket() : LastCaller_{} {
  Protocol_.BeginPrompt = OnBegin;
  Protocol_.EndPrompt = OnEnd;
  for (UINTN i = 0; i < kMaxDepth; ++i) Callers_[i] = EFI_GUID{};
}

PromptBracket::~PromptBracket() {
  if (gInstalledBracket == this) gInstalledBracket = nullptr;
}

EFI_STATUS PromptBracket::Install(EFI_BOOT_SERVICES *Bs) {
  // Also refuses this same object when it is still installed.
  if (gInstalledBracket != nullptr) return EFI_ALREADY_STARTED;
  // Users notified of the installation may call the protocol from inside it.
  gInstalledBracket = this;
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Handle_, &gPromptBracketProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
  // A failed installation frees the slot, so that a later Install can succeed.
  if (EFI_ERROR(Status)) gInstalledBracket = nullptr;
  return Status;
}

EFI_STATUS PromptBracket::Uninstall(EFI_BOOT_SERVICES *Bs) {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Handle_, &gPromptBracketProtocolGuid, &Protocol_);
  Handle_ = nullptr;
  if (gInstalledBracket == this) gInstalledBracket = nullptr;
  return Status;
}

EFI_STATUS EFIAPI PromptBracket::OnBegin(const EFI_GUID *CallerId) {
  PromptBracket *Self = gInstalledBracket;
  if (Self == nullptr) return EFI_NOT_READY;
  if (CallerId == nullptr) return EFI_INVALID_PARAMETER;
  // With eight brackets open a ninth is refused, leaving stack, counters and hook untouched.
  if (Self->Depth_ >= kMaxDepth) return EFI_OUT_OF_RESOURCES;
  Self->Callers_[Self->Depth_++] = *CallerId;
  Self->LastCaller_ = *CallerId;
  ++Self->Begins_;
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "begin_prompt", Self->Depth_);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PromptBracket::OnEnd(const EFI_GUID *CallerId) {
  PromptBracket *Self = gInstalledBracket;
  if (Self == nullptr) return EFI_NOT_READY;
  if (CallerId == nullptr) return EFI_INVALID_PARAMETER;
  // The depth test comes first, as Depth_ - 1 would wrap at zero. With A and then B open, an end
  // from A counts as refused and both stay open until B ends.
  if (Self->Depth_ == 0 || !SameGuid(Self->Callers_[Self->Depth_ - 1], *CallerId)) {
    ++Self->Refused_;
    return EFI_NOT_STARTED;
  }
  --Self->Depth_;
  ++Self->Ends_;
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "end_prompt", Self->Depth_);
  return EFI_SUCCESS;
}
