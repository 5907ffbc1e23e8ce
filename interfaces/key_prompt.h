// KEY_PROMPT_PROTOCOL: a platform component that shows a titled message and waits until the user
// presses one of the accepted keys. The boot manager library shows its Secure Boot screen with it;
// Gatekeeper its confirmation screen.
//
//   KEY_PROMPT_PROTOCOL *Prompt = LocateProtocolInterface<KEY_PROMPT_PROTOCOL>(gKeyPromptProtocolGuid);
//   const CHAR16 *Lines[] = {u"First line.", u"Second line."};
//   const EFI_INPUT_KEY Enter = {0, u'\r'};
//   UINTN Selected = 0;
//   Prompt->ShowKeyPrompt(u"Title", Lines, 2, &Enter, 1, FALSE, nullptr, &Selected, TRUE);
//
// The operation takes no interface pointer (the component is a singleton of the platform). It
// returns when a key of Keys was pressed and stores that key's index in *Selected. The two BOOLEAN
// arguments and the pointer argument belong to the component; every caller of this system passes
// FALSE, null and TRUE.
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_tables.h"

inline constexpr EFI_GUID gKeyPromptProtocolGuid = {
    0x3846CF22, 0xBDB7, 0x4416, {0x8B, 0xA2, 0x36, 0x89, 0x2F, 0xC8, 0xA9, 0x27}};

struct KEY_PROMPT_PROTOCOL {
  // Slot 0. Title and Lines are NUL-terminated UCS-2 texts; Keys holds KeyCount accepted keys.
  EFI_STATUS(EFIAPI *ShowKeyPrompt)(const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount,
                                    const EFI_INPUT_KEY *Keys, UINTN KeyCount, BOOLEAN Flag1, VOID *Reserved,
                                    UINTN *Selected, BOOLEAN Flag2);
};
static_assert(sizeof(KEY_PROMPT_PROTOCOL) == 8);
