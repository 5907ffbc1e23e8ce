// The outside components of setup's password actions besides the credential store and the
// message-box dialog (interfaces/post_dialog.h):
//
//   SETUP_DIALOG_PROTOCOL    slot 0 PasswordEntryDialog: a masked entry; the dialog allocates the
//                            text (NUL-terminated UCS-2 pool memory, or null when nothing was
//                            typed) and returns its length in characters; EFI_ABORTED = Escape.
//                            slot 1 MessageListDialog: a title, lines and buttons.
//   PASSWORD_EVENT_PROTOCOL  slot 1 PasswordStateChanged: a password was set (TRUE) or removed.
//
//   CHAR16 *Prompt[1] = {PromptText};
//   UINT16 Length = 0;  CHAR16 *Typed = nullptr;
//   Status = Dialog->PasswordEntryDialog(Title, TRUE, Prompt, 1, 32, &Length, &Typed);
//   ... use Typed, then wipe it over 2 x Length bytes and free it ...
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gSetupDialogProtocolGuid = {
    0x6CFCB09A, 0xA74D, 0x4CC2, {0xB5, 0x80, 0x50, 0xE5, 0x68, 0x79, 0x88, 0xCF}};
inline constexpr EFI_GUID gPasswordEventProtocolGuid = {
    0x5CEE1652, 0x7C4E, 0x4A1D, {0x8A, 0x77, 0x8A, 0x77, 0xBF, 0x5F, 0x1D, 0x2E}};

struct SETUP_DIALOG_PROTOCOL {
  // Slot 0. Masked is TRUE for passwords; MaximumLength in characters.
  EFI_STATUS(EFIAPI *PasswordEntryDialog)(const CHAR16 *Title, BOOLEAN Masked, CHAR16 **PromptLines,
                                          UINTN LineCount, UINT16 MaximumLength, UINT16 *Length,
                                          CHAR16 **Password);
  // Slot 1. The two trailing arguments are 0.
  EFI_STATUS(EFIAPI *MessageListDialog)(const CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINTN ButtonCount,
                                        CHAR16 **Buttons, UINTN Reserved5, UINTN Reserved6);
};
static_assert(offsetof(SETUP_DIALOG_PROTOCOL, PasswordEntryDialog) == 0 * 8);
static_assert(offsetof(SETUP_DIALOG_PROTOCOL, MessageListDialog) == 1 * 8);
static_assert(sizeof(SETUP_DIALOG_PROTOCOL) == 2 * 8);

struct PASSWORD_EVENT_PROTOCOL {
  VOID *Reserved0;  // slot 0: not used by this system
  // Slot 1. Name is the credential record's name ("AdminPW", "PowerOnPW").
  EFI_STATUS(EFIAPI *PasswordStateChanged)(const CHAR16 *Name, BOOLEAN Set);
};
static_assert(offsetof(PASSWORD_EVENT_PROTOCOL, PasswordStateChanged) == 1 * 8);
static_assert(sizeof(PASSWORD_EVENT_PROTOCOL) == 2 * 8);
