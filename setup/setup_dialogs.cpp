// Message texts and the message box of Configurator's setup actions.
#include "setup/setup_dialogs.h"

#include "platform/hii.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "setup/configurator.h"

CHAR16 *SetupText(EFI_STRING_ID Id) {
  if (CHAR16 *Text = HiiGetStringInPlatformLanguage(gConfigurator.MessageHandle, Id)) return Text;
  // A zeroed CHAR16 is an empty string, so the caller frees the result in the same way in both
  // cases.
  return static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16)));
}

POST_DIALOG_PROTOCOL *SetupDialog() {
  // Only a found protocol is kept; after a failed search the next call tries again.
  if (gConfigurator.PostDialog == nullptr)
    gConfigurator.PostDialog = LocateProtocolInterface<POST_DIALOG_PROTOCOL>(gPostDialogProtocolGuid);
  return gConfigurator.PostDialog;
}

namespace {

// At most this many lines in one message box (the longest of setup has three).
constexpr UINTN kMaxMessageLines = 8;

}  // namespace

VOID ShowMessageLines(EFI_STRING_ID Title, EFI_STRING_ID Button, const EFI_STRING_ID *Lines, UINTN LineCount) {
  POST_DIALOG_PROTOCOL *Dialog = SetupDialog();
  if (Dialog == nullptr || Dialog->ListBox == nullptr) return;
  // Lines past the eighth are dropped, which keeps the arrays below within bounds.
  if (LineCount > kMaxMessageLines) LineCount = kMaxMessageLines;

  DIALOG_LINE LineRecords[kMaxMessageLines];
  // One element more than the lines, for the null pointer that ends the list.
  DIALOG_LINE *LineList[kMaxMessageLines + 1];
  // These own the texts that LineRecords only points to; they free them on each return, including
  // the early ones, and after ListBox has finished.
  PoolPtr<CHAR16> LineTexts[kMaxMessageLines];
  ZeroMem(LineRecords, sizeof LineRecords);
  for (UINTN I = 0; I < LineCount; ++I) {
    LineTexts[I].Reset(SetupText(Lines[I]));
    if (!LineTexts[I]) return;
    LineRecords[I].Text = LineTexts[I].Get();
    LineList[I] = &LineRecords[I];
  }
  LineList[LineCount] = nullptr;

  PoolPtr<CHAR16> TitleText(SetupText(Title));
  PoolPtr<CHAR16> ButtonText(SetupText(Button));
  if (!TitleText || !ButtonText) return;
  DIALOG_ITEM Item = {ButtonText.Get(), 0};
  // The item list ends with a null pointer too.
  DIALOG_ITEM *Items[] = {&Item, nullptr};
  UINT64 Selected = 0;
  Dialog->ListBox(TitleText.Get(), nullptr, LineList, Items, 0, TRUE, FALSE, 0, &Selected, FALSE, FALSE, TRUE);
}
