// The key prompt and prompt bracket stand-ins on the text console (see key_prompt_console.h).
#include "vm/harness/key_prompt_console.h"

#include "interfaces/key_prompt.h"
#include "interfaces/prompt_bracket.h"
#include "platform/services.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

// 76 columns fit the 80-column console; longer lines are wrapped at spaces.
constexpr UINTN kLeft = 2, kTop = 5, kWidth = 76;
constexpr UINTN kBoxAttribute = 0x4F;     // white on red
constexpr UINTN kScreenAttribute = 0x07;  // light grey on black
// Caps the caller's lines, not the rows drawn: one line may wrap over several rows.
constexpr UINTN kMaxLines = 12;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return gST->ConOut; }

// One row of the box with the first Length characters of Text (at most the inner width).
VOID Row(UINTN Y, const CHAR16 *Text, UINTN Length, CHAR16 Edge, CHAR16 Fill, BOOLEAN Centre) {
  // One row of 76 characters and its terminator.
  CHAR16 Line[kWidth + 1];
  if (Text == nullptr || Length > kWidth - 4) Length = Text == nullptr ? 0 : kWidth - 4;
  // The edge and one fill character on each side leave 72 columns for text. A text of 5 gets a Pad
  // of 33 and so stands at 35 to 39 in Line; an odd remainder goes to the right.
  const UINTN Pad = Centre ? (kWidth - 4 - Length) / 2 : 0;
  UINTN n = 0;
  Line[n++] = Edge;
  Line[n++] = Fill;
  for (UINTN i = 0; i < Pad; ++i) Line[n++] = Fill;
  for (UINTN i = 0; i < Length; ++i) Line[n++] = Text[i];
  while (n < kWidth - 1) Line[n++] = Fill;
  Line[n++] = Edge;
  Line[n] = 0;
  Out()->SetCursorPosition(Out(), kLeft, Y);
  Out()->OutputString(Out(), Line);
}

// A null text counts as empty, so a missing title or line is drawn as a blank row.
UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0) ++Length;
  return Length;
}

VOID Row(UINTN Y, const CHAR16 *Text, CHAR16 Edge, CHAR16 Fill, BOOLEAN Centre) {
  Row(Y, Text, TextLength(Text), Edge, Fill, Centre);
}

// Draws Text centred over as many rows as it needs, broken at the last space that fits (or cut
// where no space does); returns the next row.
UINTN WrappedRows(UINTN Y, const CHAR16 *Text) {
  UINTN Left = TextLength(Text);
  if (Left == 0) {
    Row(Y, u"", u'|', u' ', TRUE);
    return Y + 1;
  }
  while (Left > 0) {
    UINTN Take = Left;
    if (Take > kWidth - 4) {
      // The search starts at Text[72], the character after the last one that fits, so a word
      // ending exactly at the edge stays whole. With 100 characters and the last such space at 70,
      // the row takes 70, the space is skipped and 29 remain.
      Take = kWidth - 4;
      while (Take > 0 && Text[Take] != u' ') --Take;
      if (Take == 0) Take = kWidth - 4;
    }
    Row(Y++, Text, Take, u'|', u' ', TRUE);
    Text += Take;
    Left -= Take;
    // The spaces at the break are dropped, so the next row does not begin with them and trailing
    // spaces add no empty row.
    while (Left > 0 && *Text == u' ') {
      ++Text;
      --Left;
    }
  }
  return Y;
}

VOID Draw(const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount) {
  // ClearScreen fills the screen with the current background, so the attribute has to be set
  // first; the box colour follows once the screen is clear.
  Out()->SetAttribute(Out(), kScreenAttribute);
  Out()->ClearScreen(Out());
  Out()->EnableCursor(Out(), FALSE);
  Out()->SetAttribute(Out(), kBoxAttribute);
  UINTN Y = kTop;
  Row(Y++, u"", u'+', u'-', FALSE);
  Row(Y++, Title, u'|', u' ', TRUE);
  Row(Y++, u"", u'+', u'-', FALSE);
  Row(Y++, u"", u'|', u' ', FALSE);
  // Wrapping makes the box height variable, so each call hands on the next free row.
  for (UINTN i = 0; i < LineCount; ++i) Y = WrappedRows(Y, Lines[i]);
  Row(Y++, u"", u'|', u' ', FALSE);
  Row(Y, u"", u'+', u'-', FALSE);
  Out()->SetAttribute(Out(), kScreenAttribute);
}

// Both fields count: special keys carry a scan code and no character, printable ones the reverse.
// Letters are compared with their case.
bool SameKey(const EFI_INPUT_KEY &A, const EFI_INPUT_KEY &B) {
  return A.ScanCode == B.ScanCode && A.UnicodeChar == B.UnicodeChar;
}

EFI_STATUS EFIAPI ShowKeyPrompt(const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount,
                                const EFI_INPUT_KEY *Keys, UINTN KeyCount, BOOLEAN, VOID *, UINTN *Selected,
                                BOOLEAN) {
  if (Selected == nullptr || Keys == nullptr || KeyCount == 0 || (Lines == nullptr && LineCount != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gST->ConOut == nullptr || gST->ConIn == nullptr) return EFI_NOT_READY;
  // Further lines are dropped without an error, from the report as well as from the screen.
  if (LineCount > kMaxLines) LineCount = kMaxLines;
  {
    // The inner scope ends this report object before the screen is drawn and the next report
    // begins.
    ReportLine Line("PROMPT");
    Line.Ucs2(Title != nullptr ? Title : u"", 80);
    for (UINTN i = 0; i < LineCount; ++i) Line.Ucs2(Lines[i] != nullptr ? Lines[i] : u"", 80);
  }
  Draw(Title, Lines, LineCount);
  ReportLine("SCREEN").Text("key-prompt").Ucs2(Title != nullptr ? Title : u"", 80).End();

  EFI_EVENT Timer = nullptr;
  // Without a timer the prompt still works, but waits for a key without a limit.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) Timer = nullptr;
  // Timer units are 100 ns, so 120 seconds are 1,200,000,000. It is armed once, before the loop,
  // so keys that are not accepted do not extend the time.
  if (Timer != nullptr) gBS->SetTimer(Timer, TimerRelative, KEY_PROMPT_CONSOLE_TIMEOUT_SECONDS * 10000000ull);
  EFI_STATUS Result = EFI_TIMEOUT;
  for (;;) {
    EFI_EVENT Events[2] = {gST->ConIn->WaitForKey, Timer};
    UINTN Index = 0;
    // Index 1 is the timer. A failed wait leaves the loop the same way and is also returned as
    // EFI_TIMEOUT.
    if (EFI_ERROR(gBS->WaitForEvent(Timer != nullptr ? 2 : 1, Events, &Index)) || Index == 1) break;
    EFI_INPUT_KEY Key = {};
    // The key event can be signalled without a complete keystroke to read; the loop then waits
    // again.
    if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) continue;
    // KeyCount stands for no match. The loop ends at the first hit, so a key listed twice gives
    // its lower index.
    UINTN Hit = KeyCount;
    for (UINTN i = 0; i < KeyCount && Hit == KeyCount; ++i) {
      if (SameKey(Key, Keys[i])) Hit = i;
    }
    if (Hit == KeyCount) continue;
    *Selected = Hit;
    Result = EFI_SUCCESS;
    break;
  }
  if (Timer != nullptr) gBS->CloseEvent(Timer);
  if (Result == EFI_SUCCESS) {
    // Selected is written just on success; after a timeout it keeps the caller's value.
    ReportLine("PROMPT-KEY").Decimal(*Selected);
  } else {
    ReportLine("PROMPT-KEY").Text("timeout");
  }
  Out()->ClearScreen(Out());
  return Result;
}

EFI_STATUS EFIAPI BeginPrompt(const EFI_GUID *CallerId) {
  ReportLine Line("BRACKET");
  Line.Text("begin");
  // The dash keeps the field in place when no caller ID is given.
  if (CallerId != nullptr) Line.Guid(*CallerId); else Line.Text("-");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndPrompt(const EFI_GUID *CallerId) {
  ReportLine Line("BRACKET");
  Line.Text("end");
  if (CallerId != nullptr) Line.Guid(*CallerId); else Line.Text("-");
  return EFI_SUCCESS;
}

// The installed protocols point at these objects, so they must outlive the installation and cannot
// be locals of the installer.
KEY_PROMPT_PROTOCOL gKeyPrompt = {ShowKeyPrompt};
PROMPT_BRACKET_PROTOCOL gBracket = {BeginPrompt, EndPrompt};

}  // namespace

EFI_STATUS InstallKeyPromptConsole() {
  EFI_HANDLE Handle = nullptr;
  // The null handle asks for a new one. Both protocols are installed in one call, which undoes the
  // first if the second fails; the closing nullptr ends the list.
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gKeyPromptProtocolGuid, &gKeyPrompt,
                                                &gPromptBracketProtocolGuid, &gBracket, nullptr);
}

}  // namespace vm
