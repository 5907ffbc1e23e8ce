// Host backend of the key-prompt stand-in (fakes/key_prompt.h): the screen goes into the
// emulator's per-boot records as component "key_prompt" with its title and lines, and the keys come
// from the machine file's "answers" (a key answer is that key, a text answer its characters and
// Enter). A key the prompt does not accept is passed over and the next answer taken; with no answer
// left the prompt ends with EFI_ABORTED.
//
//   KeyPrompt Prompt(KeyPromptHostBackend());
//   Prompt.Install(gBS);
//
// Host only.
#pragma once

#include "fakes/key_prompt.h"

KEY_PROMPT_BACKEND KeyPromptHostBackend();
