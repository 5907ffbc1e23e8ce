// Host backend of the key-prompt stand-in: per-boot screen records and scripted answers.
#include "fakes/key_prompt_host.h"

#include <deque>
#include <string>
#include <utility>

#include "emulator/emulator.h"

namespace {

// Keystrokes of the answers taken for the prompt on the screen (one machine boots at a time).
std::deque<std::pair<uint16_t, char16_t>> gPending;

void Queue(const emu::Answer &A) {
  for (const auto &K : A.Keystrokes()) gPending.push_back(K);
}

BOOLEAN Show(VOID *, const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount) {
  emu::Machine *M = emu::Machine::Current();
  if (M == nullptr) return FALSE;
  gPending.clear();
  emu::ScreenRecord S;
  S.Component = "key_prompt";
  S.Title = emu::Narrow(Title);
  for (UINTN i = 0; i < LineCount; ++i) S.Lines.push_back(emu::Narrow(Lines[i]));
  emu::Answer A;
  if (!M->ShowScreen(std::move(S), &A)) return FALSE;
  Queue(A);
  return TRUE;
}

BOOLEAN NextKey(VOID *, EFI_INPUT_KEY *Key) {
  emu::Machine *M = emu::Machine::Current();
  while (gPending.empty()) {
    emu::Answer A;
    if (M == nullptr || !M->Answers().Take(&A)) return FALSE;
    Queue(A);
  }
  Key->ScanCode = gPending.front().first;
  Key->UnicodeChar = gPending.front().second;
  gPending.pop_front();
  return TRUE;
}

}  // namespace

KEY_PROMPT_BACKEND KeyPromptHostBackend() {
  KEY_PROMPT_BACKEND B;
  B.Show = Show;
  B.NextKey = NextKey;
  B.Context = nullptr;
  return B;
}
