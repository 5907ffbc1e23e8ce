// ZqVmSetupDialog.efi: the setup dialog (SETUP_DIALOG_PROTOCOL) for the VM scenarios. It draws
// nothing itself: each call is handed to the console dialog component (POST_DIALOG_PROTOCOL of
// ZqVmPostDialog.efi), so that the setup's password entries look and announce themselves on COM1
// as the POST screens do ("ZQVM SCREEN 4 <title>" for an entry, "ZQVM SCREEN 10 <title>" for a
// message list) and take the keys typed with sendkey.
#include "interfaces/post_dialog.h"
#include "interfaces/setup_dialog.h"
#include "platform/driver_entry.h"
#include "platform/memory.h"
#include "platform/services.h"

static constexpr EFI_GUID gVmSetupDialogCallerId = {
    0x2B7E4D51, 0x8C0A, 0x4F63, {0x9D, 0x17, 0x3A, 0xE5, 0x60, 0xC2, 0x84, 0x9B}};
const EFI_GUID *gCallerId = &gVmSetupDialogCallerId;

namespace {

constexpr UINTN kMaxLines = 12;

POST_DIALOG_PROTOCOL *Console() { return LocateProtocolInterface<POST_DIALOG_PROTOCOL>(gPostDialogProtocolGuid); }

// The texts as a null-terminated DIALOG_LINE list in Storage (the texts are only pointed to).
DIALOG_LINE **AsLines(CHAR16 **Texts, UINTN Count, DIALOG_LINE (&Storage)[kMaxLines], DIALOG_LINE *(&List)[kMaxLines + 1]) {
  UINTN n = 0;
  for (; Texts != nullptr && n < Count && n < kMaxLines; ++n) {
    ZeroMem(&Storage[n], sizeof Storage[n]);
    Storage[n].Text = Texts[n];
    List[n] = &Storage[n];
  }
  List[n] = nullptr;
  return List;
}

EFI_STATUS EFIAPI PasswordEntryDialog(const CHAR16 *Title, BOOLEAN Masked, CHAR16 **PromptLines, UINTN LineCount,
                                      UINT16 MaximumLength, UINT16 *Length, CHAR16 **Password) {
  POST_DIALOG_PROTOCOL *C = Console();
  if (C == nullptr || C->TextEntry == nullptr) return EFI_NOT_READY;
  DIALOG_LINE Storage[kMaxLines];
  DIALOG_LINE *List[kMaxLines + 1];
  return C->TextEntry(Title, nullptr, AsLines(PromptLines, LineCount, Storage, List), Masked, MaximumLength, Length,
                      Password);
}

EFI_STATUS EFIAPI MessageListDialog(const CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINTN ButtonCount,
                                    CHAR16 **Buttons, UINTN, UINTN) {
  POST_DIALOG_PROTOCOL *C = Console();
  if (C == nullptr || C->ListBox == nullptr) return EFI_NOT_READY;
  DIALOG_LINE Storage[kMaxLines];
  DIALOG_LINE *List[kMaxLines + 1];
  DIALOG_ITEM Items[4];
  DIALOG_ITEM *ItemList[5];
  UINTN n = 0;
  for (; Buttons != nullptr && n < ButtonCount && n < 4; ++n) {
    Items[n] = {Buttons[n], n};
    ItemList[n] = &Items[n];
  }
  ItemList[n] = nullptr;
  UINT64 Selected = 0;
  return C->ListBox(Title, nullptr, AsLines(Lines, LineCount, Storage, List), ItemList, 0, TRUE, FALSE, 0, &Selected,
                    FALSE, FALSE, /* MessageBox */ TRUE);
}

SETUP_DIALOG_PROTOCOL gSetupDialog = {PasswordEntryDialog, MessageListDialog};

}  // namespace

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ZqVmSetupDialogEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gSetupDialogProtocolGuid, EFI_NATIVE_INTERFACE, &gSetupDialog);
}
