// Stand-ins the harness publishes for the platform's key prompt (KEY_PROMPT_PROTOCOL) and prompt
// bracket (PROMPT_BRACKET_PROTOCOL), for scenarios in which a driver or the linked library shows a
// screen that a person answers.
//
// The prompt draws its title and lines in a box on the text console (gST->ConOut), reports them on
// COM1 and announces itself, then waits for one of the accepted keys from the console keyboard
// (what the QEMU monitor's sendkey types):
//   ZQVM PROMPT <title> <line> <line> ...   the texts as shown
//   ZQVM SCREEN key-prompt <title>          drawn, waiting for keys (the host captures the screen)
//   ZQVM PROMPT-KEY <index>                 the accepted key that was pressed (or "timeout")
// It gives up after KEY_PROMPT_CONSOLE_TIMEOUT_SECONDS with EFI_TIMEOUT, so that a scenario whose
// host never types does not hang until the runner's time-out.
// The bracket reports "ZQVM BRACKET <begin|end> <caller id>".
#pragma once

#include "platform/uefi_base.h"

namespace vm {

inline constexpr UINTN KEY_PROMPT_CONSOLE_TIMEOUT_SECONDS = 120;

// Installs both on a new handle.
EFI_STATUS InstallKeyPromptConsole();

}  // namespace vm
