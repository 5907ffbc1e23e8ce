// ZqVmPostDialog.efi: a dialog component (POST_DIALOG_PROTOCOL) for the VM scenarios that draws
// Gatekeeper's screens on the text console and reads the keyboard, so that a person (or the QEMU
// monitor's sendkey) can answer them; and a keyboard-layout component with two layouts, which
// Gatekeeper's prompts need: Tab in a prompt with a layout menu picks the next layout, calls the
// menu's selection callback and reports "ZQVM LAYOUT <name>".
//
// Each screen is announced on COM1 as "ZQVM SCREEN <slot> <title>" once it is drawn and waits for
// keys, so that the host knows when to capture it and type. Typed characters go straight into the
// pool buffer handed to the caller (who wipes it); a cancelled entry is wiped here.
#include "interfaces/auth_components.h"
#include "interfaces/post_dialog.h"
#include "platform/driver_entry.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/serial.h"

static constexpr EFI_GUID gVmPostDialogCallerId = {
    0x4E0A7C93, 0x1B6D, 0x4F25, {0xA8, 0x3C, 0x90, 0x5E, 0x21, 0xD7, 0x6B, 0x14}};
const EFI_GUID *gCallerId = &gVmPostDialogCallerId;

namespace {

// The box fits an 80-column console with a column to spare on each side; long lines wrap.
constexpr UINTN kLeft = 2, kTop = 3, kWidth = 76;
constexpr UINTN kInner = kWidth - 4;
constexpr UINTN kMaxBoxRows = 20;  // rows a box can take below kTop
constexpr UINTN kBoxAttribute = 0x1F;     // white on blue
constexpr UINTN kFieldAttribute = 0x70;   // black on light grey
constexpr UINTN kScreenAttribute = 0x07;  // light grey on black
constexpr UINT16 kScanUp = 0x01, kScanDown = 0x02, kScanEscape = 0x17;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return gST->ConOut; }

VOID At(UINTN Column, UINTN Row) { Out()->SetCursorPosition(Out(), Column, Row); }

VOID Put(const CHAR16 *Text) {
  if (Text != nullptr) Out()->OutputString(Out(), const_cast<CHAR16 *>(Text));
}

// One row of the box: the text cut or padded to the inner width.
VOID BoxRow(UINTN Row, const CHAR16 *Text, BOOLEAN Centre = FALSE) {
  CHAR16 Line[kWidth + 1];
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0 && Length < kWidth - 4) ++Length;
  const UINTN Pad = Centre ? (kWidth - 4 - Length) / 2 : 0;
  UINTN n = 0;
  Line[n++] = u'|';
  Line[n++] = u' ';
  for (UINTN i = 0; i < Pad; ++i) Line[n++] = u' ';
  for (UINTN i = 0; i < Length; ++i) Line[n++] = Text[i];
  while (n < kWidth - 1) Line[n++] = u' ';
  Line[n++] = u'|';
  Line[n] = 0;
  At(kLeft, Row);
  Put(Line);
}

VOID BoxEdge(UINTN Row) {
  CHAR16 Line[kWidth + 1];
  Line[0] = u'+';
  for (UINTN i = 1; i + 1 < kWidth; ++i) Line[i] = u'-';
  Line[kWidth - 1] = u'+';
  Line[kWidth] = 0;
  At(kLeft, Row);
  Put(Line);
}

// The length of the next row of Text when it wraps at the inner width: the whole rest when it
// fits, else up to the last space before the edge (or the edge itself in a word that long).
UINTN WrapLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Length < kInner) ++Length;
  if (Text[Length] == 0) return Length;
  for (UINTN Cut = Length; Cut > 0; --Cut)
    if (Text[Cut] == u' ') return Cut;
  return Length;
}

// Rows of one line, wrapped. Row null: only counts them.
UINTN WrappedRows(const CHAR16 *Text, UINTN *Row) {
  if (Text == nullptr || Text[0] == 0) {
    if (Row != nullptr) BoxRow((*Row)++, u"");
    return 1;
  }
  UINTN Rows = 0;
  while (*Text != 0) {
    const UINTN Length = WrapLength(Text);
    if (Row != nullptr) {
      CHAR16 Part[kInner + 1];
      for (UINTN i = 0; i < Length; ++i) Part[i] = Text[i];
      Part[Length] = 0;
      BoxRow((*Row)++, Part);
    }
    ++Rows;
    Text += Length;
    while (*Text == u' ') ++Text;
  }
  return Rows;
}

// Draws title and lines; returns the next free row inside the box.
UINTN DrawBox(const CHAR16 *Title, DIALOG_LINE **Lines, UINTN ExtraRows) {
  Out()->SetAttribute(Out(), kScreenAttribute);
  Out()->ClearScreen(Out());
  // The rows of earlier boxes are blanked one by one as well: after a graphics mode switch that the
  // text console did not make itself, its ClearScreen may leave them on the display.
  CHAR16 Blank[kWidth + 1];
  for (UINTN i = 0; i < kWidth; ++i) Blank[i] = u' ';
  Blank[kWidth] = 0;
  for (UINTN Y = kTop; Y < kTop + kMaxBoxRows; ++Y) {
    At(kLeft, Y);
    Put(Blank);
  }
  Out()->EnableCursor(Out(), FALSE);
  Out()->SetAttribute(Out(), kBoxAttribute);
  UINTN LineCount = 0;
  while (Lines != nullptr && Lines[LineCount] != nullptr && LineCount < 12) ++LineCount;
  UINTN Row = kTop;
  BoxEdge(Row++);
  BoxRow(Row++, Title, TRUE);
  BoxEdge(Row++);
  for (UINTN i = 0; i < LineCount; ++i) WrappedRows(Lines[i]->Text, &Row);
  BoxRow(Row++, u"");
  const UINTN Free = Row;
  for (UINTN i = 0; i < ExtraRows; ++i) BoxRow(Row++, u"");
  BoxEdge(Row);
  return Free;
}

VOID Announce(UINTN Slot, const CHAR16 *Title) {
  vm::ReportLine("SCREEN").Decimal(Slot).Ucs2(Title != nullptr ? Title : u"", 80);
}

EFI_INPUT_KEY NextKey() {
  EFI_INPUT_KEY Key = {0, 0};
  for (;;) {
    UINTN Index = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (!EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) return Key;
  }
}

BOOLEAN HasHotKey(LIST_ENTRY *Head, UINT16 Scan) {
  if (Head == nullptr) return FALSE;
  UINTN Guard = 0;
  for (LIST_ENTRY *L = Head->ForwardLink; L != nullptr && L != Head && Guard++ < 16; L = L->ForwardLink)
    if (reinterpret_cast<HOTKEY_ENTRY *>(L)->ScanCode == Scan) return TRUE;
  return FALSE;
}

// The masked (or visible) field with Count characters typed.
VOID DrawField(UINTN Row, const CHAR16 *Typed, UINTN Count, BOOLEAN Masked, UINT16 Max) {
  CHAR16 Field[kWidth];
  const UINTN Room = Max < kWidth - 16 ? Max : kWidth - 16;
  UINTN n = 0;
  for (UINTN i = 0; i < Room; ++i) Field[n++] = i < Count ? (Masked ? u'*' : Typed[i]) : u' ';
  Field[n] = 0;
  Out()->SetAttribute(Out(), kBoxAttribute);
  At(kLeft + 2, Row);
  Put(u"> ");
  Out()->SetAttribute(Out(), kFieldAttribute);
  Put(Field);
  Out()->SetAttribute(Out(), kBoxAttribute);
}

// The key hints under the field, with the layout that is picked when the dialog has a menu.
VOID DrawHint(UINTN Row, LIST_ENTRY *HotKeys, KEYBOARD_LAYOUT_MENU *Menu, UINTN LayoutCount, UINTN Layout) {
  CHAR16 Hint[kWidth];
  const CHAR16 *Parts[5] = {u"Enter=OK Esc=cancel", nullptr, nullptr, nullptr, nullptr};
  UINTN p = 1;
  if (HasHotKey(HotKeys, 0x0B)) Parts[p++] = u" F1=help";
  if (HasHotKey(HotKeys, 0x11)) Parts[p++] = u" F7=change";
  if (LayoutCount > 1) Parts[p++] = u" Tab=layout";
  if (LayoutCount > 0) Parts[p++] = u" Layout: ";
  UINTN n = 0;
  for (UINTN i = 0; i < p; ++i)
    for (const CHAR16 *c = Parts[i]; *c != 0 && n + 1 < kWidth; ++c) Hint[n++] = *c;
  if (LayoutCount > 0)
    for (const CHAR16 *c = Menu->Entries[Layout]->Name; c != nullptr && *c != 0 && n < kInner; ++c)
      Hint[n++] = *c;
  Hint[n] = 0;
  Out()->SetAttribute(Out(), kBoxAttribute);
  BoxRow(Row, Hint);
}

EFI_STATUS Entry(UINTN Slot, const CHAR16 *Title, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max, LIST_ENTRY *HotKeys,
                 EFI_INPUT_KEY *KeyOut, KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Text) {
  if (Length == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  *Length = 0;
  *Text = nullptr;
  const UINTN Room = static_cast<UINTN>(Max) + 1;
  CHAR16 *Typed = static_cast<CHAR16 *>(AllocateZeroPool(Room * sizeof(CHAR16)));
  if (Typed == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN Row = DrawBox(Title, Lines, 3);
  UINTN LayoutCount = 0;
  while (Menu != nullptr && Menu->Entries != nullptr && Menu->Entries[LayoutCount] != nullptr && LayoutCount < 16)
    ++LayoutCount;
  UINTN Layout = Menu != nullptr && Menu->Preselected < LayoutCount ? Menu->Preselected : 0;
  DrawHint(Row + 2, HotKeys, Menu, LayoutCount, Layout);
  UINTN Count = 0;
  DrawField(Row, Typed, Count, Masked, Max);
  Announce(Slot, Title);
  for (;;) {
    EFI_INPUT_KEY Key = NextKey();
    if (Key.ScanCode == kScanEscape) {
      ZeroAndFreePool(Typed, Room * sizeof(CHAR16));
      return EFI_ABORTED;
    }
    if (Key.ScanCode != 0 && KeyOut != nullptr && HasHotKey(HotKeys, Key.ScanCode)) {
      ZeroAndFreePool(Typed, Room * sizeof(CHAR16));
      KeyOut->ScanCode = Key.ScanCode;
      KeyOut->UnicodeChar = 0;
      return EFI_SUCCESS;
    }
    if (Key.ScanCode == 0 && Key.UnicodeChar == u'\r') break;
    // Tab picks the next keyboard layout of the menu and tells the caller.
    if (Key.ScanCode == 0 && Key.UnicodeChar == u'\t') {
      if (LayoutCount > 1) {
        Layout = (Layout + 1) % LayoutCount;
        KEYBOARD_LAYOUT_SELECTED Selected = Menu->Selected;
        if (Selected != nullptr) Selected(Menu->Entries[Layout]->Guid);
        vm::ReportLine("LAYOUT").Ucs2(Menu->Entries[Layout]->Name != nullptr ? Menu->Entries[Layout]->Name : u"", 80);
        DrawHint(Row + 2, HotKeys, Menu, LayoutCount, Layout);
      }
      DrawField(Row, Typed, Count, Masked, Max);
      continue;
    }
    if (Key.ScanCode == 0 && Key.UnicodeChar == 0x08) {
      if (Count > 0) Typed[--Count] = 0;
    } else if (Key.ScanCode == 0 && Key.UnicodeChar >= 0x20 && Count < Max) {
      Typed[Count++] = Key.UnicodeChar;
    }
    Key.UnicodeChar = 0;
    DrawField(Row, Typed, Count, Masked, Max);
  }
  Out()->SetAttribute(Out(), kScreenAttribute);
  Out()->ClearScreen(Out());
  if (Count == 0) {
    ZeroAndFreePool(Typed, Room * sizeof(CHAR16));
    return EFI_SUCCESS;
  }
  *Text = Typed;
  *Length = static_cast<UINT16>(Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Message(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, VOID *) {
  DrawBox(Title, Lines, 0);
  Announce(0, Title);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextEntry(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max,
                            UINT16 *Length, CHAR16 **Text) {
  return Entry(4, Title, Lines, Masked, Max, nullptr, nullptr, nullptr, Length, Text);
}

EFI_STATUS EFIAPI EntryWithLayout(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max,
                                  KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Text) {
  return Entry(8, Title, Lines, Masked, Max, nullptr, nullptr, Menu, Length, Text);
}

EFI_STATUS EFIAPI EntryWithHotKeys(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, LIST_ENTRY *HotKeys,
                                   EFI_INPUT_KEY *Key, BOOLEAN Masked, UINT16 Max, UINT16 *Length, CHAR16 **Text) {
  return Entry(11, Title, Lines, Masked, Max, HotKeys, Key, nullptr, Length, Text);
}

EFI_STATUS EFIAPI EntryWithHotKeysAndLayout(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, LIST_ENTRY *HotKeys,
                                            EFI_INPUT_KEY *Key, BOOLEAN Masked, UINT16 Max, KEYBOARD_LAYOUT_MENU *Menu,
                                            UINT16 *Length, CHAR16 **Text) {
  return Entry(12, Title, Lines, Masked, Max, HotKeys, Key, Menu, Length, Text);
}

EFI_STATUS EFIAPI ListBox(const CHAR16 *Title, DIALOG_PICTURE *, DIALOG_LINE **Lines, DIALOG_ITEM **Items, UINTN,
                          BOOLEAN, BOOLEAN, UINTN, UINT64 *Selected, BOOLEAN, BOOLEAN, BOOLEAN MessageBox) {
  if (Selected == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  while (Items != nullptr && Items[Count] != nullptr && Count < 12) ++Count;
  const UINTN Row = DrawBox(Title, Lines, Count + 2);
  UINTN Current = 0;
  Announce(10, Title);
  for (;;) {
    for (UINTN i = 0; i < Count; ++i) {
      CHAR16 Item[kWidth];
      UINTN n = 0;
      Item[n++] = i == Current ? u'>' : u' ';
      Item[n++] = u' ';
      for (const CHAR16 *c = Items[i]->Text; c != nullptr && *c != 0 && n + 1 < kWidth - 6; ++c) Item[n++] = *c;
      Item[n] = 0;
      Out()->SetAttribute(Out(), i == Current ? kFieldAttribute : kBoxAttribute);
      At(kLeft + 4, Row + i);
      Put(Item);
    }
    Out()->SetAttribute(Out(), kBoxAttribute);
    BoxRow(Row + Count + 1, MessageBox ? u"Enter = OK" : u"Up/Down = choose   Enter = OK   Esc = back");
    const EFI_INPUT_KEY Key = NextKey();
    if (Key.ScanCode == kScanEscape && !MessageBox) return EFI_ABORTED;
    if (Key.ScanCode == kScanUp && Current > 0) --Current;
    if (Key.ScanCode == kScanDown && Current + 1 < Count) ++Current;
    if (Key.ScanCode == 0 && Key.UnicodeChar == u'\r') {
      *Selected = Current;
      return EFI_SUCCESS;
    }
  }
}

POST_DIALOG_PROTOCOL gDialog = {Message, {}, TextEntry, {}, EntryWithLayout, nullptr, ListBox, EntryWithHotKeys,
                                EntryWithHotKeysAndLayout};

// ---- One keyboard layout -----------------------------------------------------------------------

constexpr EFI_GUID kUsLayout = {0x5A510001, 0x4B42, 0x4C59, {0x8A, 0x11, 0x56, 0x4D, 0x55, 0x53, 0x00, 0x01}};
constexpr EFI_GUID kDeLayout = {0x5A510002, 0x4B42, 0x4C59, {0x8A, 0x11, 0x56, 0x4D, 0x44, 0x45, 0x00, 0x01}};
EFI_GUID gCurrentLayout = kUsLayout;

EFI_STATUS EFIAPI GetCurrentLayout(EFI_GUID *Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  *Layout = gCurrentLayout;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetLayout(const EFI_GUID *Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  gCurrentLayout = *Layout;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetUserLayout(UINT32) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SetDefaultLayout() {
  gCurrentLayout = kUsLayout;
  return EFI_SUCCESS;
}
KEYBOARD_LAYOUT_PROTOCOL gKeyboard = {GetCurrentLayout, SetLayout, SetUserLayout, SetDefaultLayout};

// Two layouts; the keyboard itself is not remapped (QEMU's sendkey types the same characters).
EFI_STATUS EFIAPI ListLayouts(KEYBOARD_LAYOUT_ELEMENT *Elements, UINTN *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  if (Elements == nullptr || *Count < 2) {
    *Count = 2;
    return EFI_BUFFER_TOO_SMALL;
  }
  static const CHAR16 kUs[] = u"English (US)";
  static const CHAR16 kDe[] = u"Deutsch";
  Elements[0].Guid = kUsLayout;
  Elements[0].Name = static_cast<CHAR16 *>(AllocateCopyPool(sizeof(kUs), kUs));
  Elements[1].Guid = kDeLayout;
  Elements[1].Name = static_cast<CHAR16 *>(AllocateCopyPool(sizeof(kDe), kDe));
  *Count = 2;
  return Elements[0].Name != nullptr && Elements[1].Name != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
KEYBOARD_LAYOUT_LIST_PROTOCOL gLayoutList = {{}, ListLayouts, ListLayouts};

}  // namespace

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ZqVmPostDialogEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gPostDialogProtocolGuid, &gDialog,
                                                &gKeyboardLayoutProtocolGuid, &gKeyboard,
                                                &gKeyboardLayoutListProtocolGuid, &gLayoutList, nullptr);
}
