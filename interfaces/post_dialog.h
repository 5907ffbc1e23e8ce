// POST_DIALOG_PROTOCOL: the platform's dialog component. It draws the password, list and message
// dialogs of Gatekeeper and the message and text-entry dialogs of Configurator; the callers decide
// what a dialog shows and what its result means, drawing, key input and masking are the
// component's.
//
// The operations take no interface pointer. Every one returns EFI_STATUS; EFI_ABORTED means that
// the user pressed Escape. Text entries allocate the entered text for the caller (NUL-terminated
// UCS-2 pool memory, or null when nothing was typed) and return its length in characters; the
// caller wipes a password over 2 x length bytes before freeing it. Slots 1-3, 5-7 and 9 are not
// used by this system.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "interfaces/platform_services.h"  // LIST_ENTRY
#include "platform/uefi_tables.h"

inline constexpr EFI_GUID gPostDialogProtocolGuid = {
    0xB8C7206A, 0x9ADC, 0x4D4B, {0x9B, 0x53, 0xCC, 0xAF, 0x64, 0x1A, 0x56, 0x5D}};

#pragma pack(push, 1)
// One line of a dialog, allocated zeroed. Lists of lines are arrays of DIALOG_LINE pointers,
// null-terminated where no count is passed.
struct DIALOG_LINE {
  UINT8 Reserved[5];  // the component's; zero (Configurator sets Reserved[0] = 1 for a clear-hint line)
  CHAR16 *Text;
};
#pragma pack(pop)
static_assert(sizeof(DIALOG_LINE) == 13);
static_assert(offsetof(DIALOG_LINE, Reserved) == 0);
static_assert(offsetof(DIALOG_LINE, Text) == 5);

inline constexpr UINT8 kDialogLineClearHint = 1;

// A list or button entry of operation 10; item lists are null-terminated arrays of pointers.
struct DIALOG_ITEM {
  CHAR16 *Text;
  UINT64 Value;
};
static_assert(sizeof(DIALOG_ITEM) == 16);
static_assert(offsetof(DIALOG_ITEM, Value) == 8);

// A hot key that ends a password entry; the hot-key list is a LIST_ENTRY head of these.
struct HOTKEY_ENTRY {
  LIST_ENTRY Link;
  UINT32 ScanCode;  // UEFI scan code (F1 = 0x0B, F7 = 0x11)
};
static_assert(offsetof(HOTKEY_ENTRY, Link) == 0);
static_assert(offsetof(HOTKEY_ENTRY, ScanCode) == 16);
static_assert(sizeof(HOTKEY_ENTRY) == 24);

// A picture handed to a dialog: a BMP (device-independent bitmap) file in pool memory.
struct DIALOG_PICTURE {
  UINT32 Reserved0;  // 0
  UINT32 Format;     // 4: a bitmap file
  VOID *Bitmap;
  UINT64 Size;       // the file size from the bitmap header
};
static_assert(sizeof(DIALOG_PICTURE) == 24);
static_assert(offsetof(DIALOG_PICTURE, Format) == 4);
static_assert(offsetof(DIALOG_PICTURE, Bitmap) == 8);
static_assert(offsetof(DIALOG_PICTURE, Size) == 16);

// Called when the user picks a layout in the dialog's layout menu.
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_SELECTED)(const EFI_GUID *Layout);

struct KEYBOARD_LAYOUT_MENU_ENTRY {
  CHAR16 *Name;     // display name
  EFI_GUID *Guid;   // 16-byte copy of the layout GUID
};
static_assert(sizeof(KEYBOARD_LAYOUT_MENU_ENTRY) == 16);
static_assert(offsetof(KEYBOARD_LAYOUT_MENU_ENTRY, Guid) == 8);

#pragma pack(push, 1)
struct KEYBOARD_LAYOUT_MENU {
  CHAR16 *Title;
  KEYBOARD_LAYOUT_MENU_ENTRY **Entries;  // null-terminated
  UINT16 Preselected;
  KEYBOARD_LAYOUT_SELECTED Selected;
};
#pragma pack(pop)
static_assert(sizeof(KEYBOARD_LAYOUT_MENU) == 26);
static_assert(offsetof(KEYBOARD_LAYOUT_MENU, Entries) == 8);
static_assert(offsetof(KEYBOARD_LAYOUT_MENU, Preselected) == 16);
static_assert(offsetof(KEYBOARD_LAYOUT_MENU, Selected) == 18);

struct POST_DIALOG_PROTOCOL {
  // Slot 0. A message; not expected to return input.
  EFI_STATUS(EFIAPI *Message)(const CHAR16 *Title, VOID *Reserved1, DIALOG_LINE **Lines, VOID *Reserved3);
  VOID *Reserved1[3];
  // Slot 4. Text entry; Masked TRUE for passwords.
  EFI_STATUS(EFIAPI *TextEntry)(const CHAR16 *Title, VOID *Reserved1, DIALOG_LINE **Lines, BOOLEAN Masked,
                                UINT16 MaximumLength, UINT16 *Length, CHAR16 **Text);
  VOID *Reserved5[3];
  // Slot 8. Masked entry with the keyboard-layout menu.
  EFI_STATUS(EFIAPI *PasswordEntryWithLayout)(const CHAR16 *Title, VOID *Reserved1, DIALOG_LINE **Lines,
                                              BOOLEAN Masked, UINT16 MaximumLength, KEYBOARD_LAYOUT_MENU *Menu,
                                              UINT16 *Length, CHAR16 **Text);
  VOID *Reserved9;
  // Slot 10. A list (MessageBox FALSE) or a message box with buttons (TRUE); *Selected is the
  // chosen item's index.
  EFI_STATUS(EFIAPI *ListBox)(const CHAR16 *Title, DIALOG_PICTURE *Picture, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                              UINTN Reserved4, BOOLEAN Reserved5, BOOLEAN Reserved6, UINTN Reserved7,
                              UINT64 *Selected, BOOLEAN Reserved9, BOOLEAN Reserved10, BOOLEAN MessageBox);
  // Slot 11. Masked entry that a hot key of the list may end; *Key tells which (zeroed by the
  // caller, filled when a hot key ended the dialog).
  EFI_STATUS(EFIAPI *PasswordEntryWithHotKeys)(const CHAR16 *Title, VOID *Reserved1, DIALOG_LINE **Lines,
                                               LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key, BOOLEAN Masked,
                                               UINT16 MaximumLength, UINT16 *Length, CHAR16 **Text);
  // Slot 12. As slot 11, with the keyboard-layout menu.
  EFI_STATUS(EFIAPI *PasswordEntryWithHotKeysAndLayout)(const CHAR16 *Title, VOID *Reserved1, DIALOG_LINE **Lines,
                                                        LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key, BOOLEAN Masked,
                                                        UINT16 MaximumLength, KEYBOARD_LAYOUT_MENU *Menu,
                                                        UINT16 *Length, CHAR16 **Text);
};
static_assert(offsetof(POST_DIALOG_PROTOCOL, Message) == 0 * 8);
static_assert(offsetof(POST_DIALOG_PROTOCOL, TextEntry) == 4 * 8);
static_assert(offsetof(POST_DIALOG_PROTOCOL, PasswordEntryWithLayout) == 8 * 8);
static_assert(offsetof(POST_DIALOG_PROTOCOL, ListBox) == 10 * 8);
static_assert(offsetof(POST_DIALOG_PROTOCOL, PasswordEntryWithHotKeys) == 11 * 8);
static_assert(offsetof(POST_DIALOG_PROTOCOL, PasswordEntryWithHotKeysAndLayout) == 12 * 8);
static_assert(sizeof(POST_DIALOG_PROTOCOL) == 13 * 8);
