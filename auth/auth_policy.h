// The checks and the surroundings every Gatekeeper operation shares: the skip query, the
// wake-by-LAN check, the administrator-at-power-on policy, the keyboard-layout suppression, the
// prompt bracket, the sounds, the prompt display mode and the lock screen.
#pragma once

#include "platform/uefi_base.h"

// TRUE when AUTH_SKIP_QUERY_PROTOCOL is present and answers TRUE.
BOOLEAN AuthenticationSkipped();
// TRUE when the SMBIOS Type 1 record says the machine woke by LAN (Wake-up Type 5). The record is
// looked up on first use and kept; while there is none, every use looks again.
BOOLEAN WokeByLan();
// TRUE unless AdminAtPowerOnAuthPolicy reads successfully with a first byte of 0 (read every time).
BOOLEAN AdminOfferedAtPowerOn();
// TRUE when FactoryConfigFlags byte 19 is non-zero and the platform boolean 45 is TRUE.
BOOLEAN LayoutSelectorSuppressed();

// BeginPrompt / EndPrompt of PROMPT_BRACKET_PROTOCOL with Gatekeeper's caller identity; skipped
// when the protocol is absent.
VOID BeginPrompt();
VOID EndPrompt();

// The success or failure alert, when AUDIO_ALERT_PROTOCOL is present and ZQ_AudioAlert bytes 0
// and 1 are both non-zero.
VOID PlayVerdictSound(BOOLEAN Verified);

// Switches the console to the first 1024 x 768 graphics mode, if there is one.
VOID SwitchToPromptDisplayMode();

// Sets the prompt-in-progress boolean, shows "Authentication Failed", calls the platform's lock
// member and halts. Never returns.
[[noreturn]] VOID ShowLockScreen();

// Prompt-in-progress boolean of the platform.
BOOLEAN GetPromptInProgress();
VOID SetPromptInProgress(BOOLEAN Value);
