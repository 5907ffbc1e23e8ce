// Owners of what a dialog is handed: a null-terminated list of DIALOG_LINEs (each line and its text
// owned here), a null-terminated item list, and the hot-key list. Everything is freed when the
// owner goes out of scope; a line whose text could not be fetched shows empty.
//
//   DialogLines Lines;
//   Lines.Add(FetchStringWithFallback(GK_STR_ENTER_PASSWORD));   // takes the pool string over
//   Lines.Replace(0, FetchString(GK_STR_ENTER_PASSWORD_AGAIN));
//   Dialog->Message(Title, nullptr, Lines.List(), nullptr);
#pragma once

#include "interfaces/post_dialog.h"
#include "platform/memory.h"

class DialogLines {
 public:
  static constexpr UINTN kMaxLines = 8;

  DialogLines() {
    for (UINTN i = 0; i <= kMaxLines; ++i) List_[i] = nullptr;
  }
  DialogLines(const DialogLines &) = delete;
  DialogLines &operator=(const DialogLines &) = delete;
  ~DialogLines() { Clear(); }

  // Appends a line with Text (a pool string taken over; null shows the line empty). A line that
  // cannot be allocated is left out (and Text freed).
  VOID Add(CHAR16 *Text) {
    if (Count_ >= kMaxLines) {
      FreePool(Text);
      return;
    }
    auto *Line = static_cast<DIALOG_LINE *>(AllocateZeroPool(sizeof(DIALOG_LINE)));
    if (Line == nullptr) {
      FreePool(Text);
      return;
    }
    Line->Text = Text;
    List_[Count_++] = Line;
  }
  // Replaces the text of line Index (a pool string taken over).
  VOID Replace(UINTN Index, CHAR16 *Text) {
    if (Index >= Count_) {
      FreePool(Text);
      return;
    }
    FreePool(List_[Index]->Text);
    List_[Index]->Text = Text;
  }
  VOID Clear() {
    for (UINTN i = 0; i < Count_; ++i) {
      FreePool(List_[i]->Text);
      FreePool(List_[i]);
      List_[i] = nullptr;
    }
    Count_ = 0;
  }
  DIALOG_LINE **List() { return List_; }
  UINTN Count() const { return Count_; }

 private:
  DIALOG_LINE *List_[kMaxLines + 1];
  UINTN Count_ = 0;
};

// The hot-key list: a list head and up to two entries (F1, F7), kept in this object.
class HotKeyList {
 public:
  HotKeyList() { Head_.ForwardLink = Head_.BackLink = &Head_; }
  HotKeyList(const HotKeyList &) = delete;
  HotKeyList &operator=(const HotKeyList &) = delete;
  VOID Add(UINT32 ScanCode) {
    if (Count_ >= 2) return;
    HOTKEY_ENTRY &E = Entries_[Count_++];
    E.ScanCode = ScanCode;
    E.Link.ForwardLink = &Head_;
    E.Link.BackLink = Head_.BackLink;
    Head_.BackLink->ForwardLink = &E.Link;
    Head_.BackLink = &E.Link;
  }
  LIST_ENTRY *Head() { return &Head_; }

 private:
  LIST_ENTRY Head_;
  HOTKEY_ENTRY Entries_[2];
  UINTN Count_ = 0;
};
