// The Secure Boot failure screen (see secure_boot_screen.h).
#include "bootmanager/secure_boot_screen.h"

#include "bootmanager/load_options.h"
#include "interfaces/key_prompt.h"
#include "interfaces/prompt_bracket.h"
#include "platform/guids.h"
#include "platform/services.h"

BOOLEAN IsSecureBootEnabled() {
  UINTN Size = 0;
  PoolPtr<UINT8> Value(static_cast<UINT8 *>(GetVariableCopy(SECURE_BOOT_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  // No copy, an empty value or a first byte such as 0 or 2 all count as off; the size is tested
  // before the byte is read.
  return Value && Size >= 1 && Value[0] == 1 ? TRUE : FALSE;
}

VOID ShowSecureBootViolation() {
  if (!IsSecureBootEnabled()) return;
  KEY_PROMPT_PROTOCOL *Prompt = LocateProtocolInterface<KEY_PROMPT_PROTOCOL>(gKeyPromptProtocolGuid);
  if (Prompt == nullptr) return;
  const CHAR16 *Lines[] = {SECURE_BOOT_SCREEN_LINE1, SECURE_BOOT_SCREEN_LINE2};
  // A carriage return arrives as a character, so its scan code is 0. It is the only key offered,
  // which is why Selected is never read afterwards.
  const EFI_INPUT_KEY Enter = {/* ScanCode */ 0, /* UnicodeChar */ u'\r'};
  UINTN Selected = 0;

  PROMPT_BRACKET_PROTOCOL *Bracket = LocateProtocolInterface<PROMPT_BRACKET_PROTOCOL>(gPromptBracketProtocolGuid);
  // The bracket is optional: without it the prompt still appears, and the same pointer test below
  // keeps BeginPrompt and EndPrompt paired.
  if (Bracket != nullptr) Bracket->BeginPrompt(gCallerId);
  Prompt->ShowKeyPrompt(SECURE_BOOT_SCREEN_TITLE, Lines, 2, &Enter, 1, /* Flag1 */ FALSE, /* Reserved */ nullptr,
                        &Selected, /* Flag2 */ TRUE);
  if (Bracket != nullptr) Bracket->EndPrompt(gCallerId);
}
