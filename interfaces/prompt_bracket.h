// PROMPT_BRACKET_PROTOCOL: the platform's bracket around every screen a driver shows before the
// operating system starts (it may pause a boot logo or a progress display, and knows whose screen
// is up). Callers pass their own caller ID to both operations:
//
//   PROMPT_BRACKET_PROTOCOL *Bracket = LocateProtocolInterface<PROMPT_BRACKET_PROTOCOL>(gPromptBracketProtocolGuid);
//   if (Bracket != nullptr) Bracket->BeginPrompt(gCallerId);
//   ... show the screen ...
//   if (Bracket != nullptr) Bracket->EndPrompt(gCallerId);
//
// A missing bracket skips both calls; the screen is shown anyway. The operations take no interface
// pointer.
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPromptBracketProtocolGuid = {
    0x73C12846, 0x1516, 0x4EF7, {0xB0, 0x03, 0xE0, 0x69, 0x33, 0x24, 0x90, 0x2E}};

struct PROMPT_BRACKET_PROTOCOL {
  EFI_STATUS(EFIAPI *BeginPrompt)(const EFI_GUID *CallerId);  // slot 0
  EFI_STATUS(EFIAPI *EndPrompt)(const EFI_GUID *CallerId);    // slot 1
};
static_assert(sizeof(PROMPT_BRACKET_PROTOCOL) == 16);
