// The key-prompt stand-in: argument checks, the screen through the backend, the accepted keys.
#include "fakes/key_prompt.h"

// Shows a prompt through a backend and waits until one of the caller's keys arrives. Install
// publishes the interface and sets the file-wide instance pointer, through which the static
// operation finds its object, since the call carries none. The operation checks its arguments,
// records title and line count, shows the screen, then reads keys until a match or until the
// backend gives up. Calls made while no instance is set get EFI_NOT_READY.
static_assert(__is_standard_layout(KeyPrompt), "the interface is the first member");

namespace {

// The instance that answers ShowKeyPrompt (which gets no interface argument).
KeyPrompt *gInstalledPrompt = nullptr;

BOOLEAN SameKey(const EFI_INPUT_KEY &A, const EFI_INPUT_KEY &B) {
  return A.ScanCode == B.ScanCode && A.UnicodeChar == B.UnicodeChar ? TRUE : FALSE;
}

}  // namespace

KeyPrompt::KeyPrompt(KEY_PROMPT_BACKEND Backend) : Backend_(Backend) {
  Protocol_.ShowKeyPrompt = OnShowKeyPrompt;
  LastTitle_[0] = 0;
}

KeyPrompt::~KeyPrompt() {
  // The comparison keeps the destruction of a prompt that is not installed from cutting off
  // another one that is.
  if (gInstalledPrompt == this) gInstalledPrompt = nullptr;
}

EFI_STATUS KeyPrompt::Install(EFI_BOOT_SERVICES *Bs) {
  if (gInstalledPrompt != nullptr) return EFI_ALREADY_STARTED;
  // Users notified of the installation may call the protocol from inside it.
  gInstalledPrompt = this;
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Handle_, &gKeyPromptProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
  // Clearing the pointer after a failure lets a later Install get past the EFI_ALREADY_STARTED
  // check.
  if (EFI_ERROR(Status)) gInstalledPrompt = nullptr;
  return Status;
}

EFI_STATUS KeyPrompt::Uninstall(EFI_BOOT_SERVICES *Bs) {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Handle_, &gKeyPromptProtocolGuid, &Protocol_);
  Handle_ = nullptr;
  if (gInstalledPrompt == this) gInstalledPrompt = nullptr;
  return Status;
}

EFI_STATUS EFIAPI KeyPrompt::OnShowKeyPrompt(const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount,
                                             const EFI_INPUT_KEY *Keys, UINTN KeyCount, BOOLEAN, VOID *,
                                             UINTN *Selected, BOOLEAN) {
  KeyPrompt *Self = gInstalledPrompt;
  if (Self == nullptr) return EFI_NOT_READY;
  if (Title == nullptr || Keys == nullptr || KeyCount == 0 || Selected == nullptr) return EFI_INVALID_PARAMETER;
  if (LineCount > kMaxLines || (LineCount != 0 && Lines == nullptr)) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < LineCount; ++i) {
    if (Lines[i] == nullptr) return EFI_INVALID_PARAMETER;
  }

  UINTN N = 0;
  // N stops at 80 at most, so the terminator still fits the 81-element array; the backend gets the
  // uncut title.
  for (; N < kMaxTitleChars && Title[N] != 0; ++N) Self->LastTitle_[N] = Title[N];
  Self->LastTitle_[N] = 0;
  Self->LastLineCount_ = LineCount;
  // Counted before the backend is asked, so a prompt that could not be shown counts too.
  ++Self->Shown_;
  if (Self->Backend_.Show == nullptr || !Self->Backend_.Show(Self->Backend_.Context, Title, Lines, LineCount)) {
    return EFI_ABORTED;
  }
  for (;;) {
    EFI_INPUT_KEY Key = {0, 0};
    if (Self->Backend_.NextKey == nullptr || !Self->Backend_.NextKey(Self->Backend_.Context, &Key)) return EFI_ABORTED;
    // The result is the index in Keys, and the first match wins if a key is listed twice: with Y
    // and N accepted, N yields 1.
    for (UINTN i = 0; i < KeyCount; ++i) {
      if (SameKey(Keys[i], Key)) {
        *Selected = i;
        Self->LastSelected_ = i;
        return EFI_SUCCESS;
      }
    }
    ++Self->Ignored_;
  }
}
