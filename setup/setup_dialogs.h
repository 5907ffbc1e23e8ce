// Texts and dialogs of Configurator's setup actions: the message texts read through the message
// handle, the dialog component (located at first use and kept) and the one-button message box.
//
//   PoolPtr<CHAR16> Title(SetupText(STR_FEATURE_BYTE));          // never null unless out of memory
//   ShowMessage(STR_FEATURE_BYTE, STR_OK, STR_FEATURE_BYTE_CRC);  // nothing shown without a dialog
#pragma once

#include "interfaces/post_dialog.h"
#include "platform/uefi_hii.h"

// Text Id of the string package in the current PlatformLang, else in "en-US", as a new pool
// string; an empty or absent text gives a pool copy of "" (dialog lines always carry a text).
// Null only when the pool is exhausted.
CHAR16 *SetupText(EFI_STRING_ID Id);

// POST_DIALOG_PROTOCOL, located at first use and kept; null while the platform has none.
POST_DIALOG_PROTOCOL *SetupDialog();

// A message box: the title text, one line per ID in Lines, one button with the Button text
// (value 0); shown through slot 10 in message-box mode. The answer is not used; without the
// dialog component nothing is shown.
VOID ShowMessageLines(EFI_STRING_ID Title, EFI_STRING_ID Button, const EFI_STRING_ID *Lines, UINTN LineCount);

template <typename... Ids>
VOID ShowMessage(EFI_STRING_ID Title, EFI_STRING_ID Button, Ids... Lines) {
  const EFI_STRING_ID List[] = {static_cast<EFI_STRING_ID>(Lines)...};
  ShowMessageLines(Title, Button, List, sizeof...(Lines));
}
