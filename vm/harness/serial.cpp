// COM1 output for the harness report.
#include "vm/harness/serial.h"

#include "platform/io.h"

namespace vm {
namespace {

// Builds one report line per ReportLine object and sends it to the UART by polled port writes. The
// constructor sends the line prefix at once, the field methods append to Buffer_ through Put, and
// End, called at the latest by the destructor, sends the rest with the line break. A full buffer
// is flushed midway, so a line may be longer than Buffer_. Fields are space-separated, so the text
// methods replace or escape spaces and write "-" for an empty value.
constexpr UINT16 kCom1Data = 0x3F8;
constexpr UINT16 kCom1LineStatus = 0x3FD;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;

VOID SerialPutByte(CHAR8 C) {
  // Bounded wait: a missing UART reads 0xFF (ready), a stuck one must not hang the harness.
  for (UINTN Spin = 0; Spin < 1000000; ++Spin) {
    if ((IoRead8(kCom1LineStatus) & kTransmitHoldingEmpty) != 0) break;
  }
  IoWrite8(kCom1Data, static_cast<UINT8>(C));
}

constexpr CHAR8 kHexUpper[] = "0123456789ABCDEF";
constexpr CHAR8 kHexLower[] = "0123456789abcdef";

}  // namespace

VOID SerialWrite(const CHAR8 *Text) {
  if (Text == nullptr) return;
  for (; *Text != '\0'; ++Text) SerialPutByte(*Text);
}

// The prefix bypasses Buffer_, so a line opened while another is still alive comes out ahead of
// that one's buffered fields.
ReportLine::ReportLine(const CHAR8 *Kind) {
  SerialWrite("\r\nZQVM ");
  Text(Kind);
}

ReportLine::~ReportLine() { End(); }

VOID ReportLine::Put(CHAR8 C) {
  if (Used_ == sizeof(Buffer_)) Flush();
  Buffer_[Used_++] = C;
}

VOID ReportLine::Flush() {
  for (UINTN i = 0; i < Used_; ++i) SerialPutByte(Buffer_[i]);
  Used_ = 0;
}

VOID ReportLine::Separator() {
  // The kind follows "ZQVM " directly; every later field is preceded by one space.
  if (First_) {
    First_ = false;
    return;
  }
  Put(' ');
}

ReportLine &ReportLine::Text(const CHAR8 *Field) {
  Separator();
  if (Field == nullptr || *Field == '\0') {
    Put('-');
    return *this;
  }
  for (; *Field != '\0'; ++Field) Put(*Field == ' ' ? '_' : *Field);
  return *this;
}

ReportLine &ReportLine::Ucs2(const CHAR16 *Field, UINTN MaxChars) {
  Separator();
  if (Field == nullptr || MaxChars == 0 || Field[0] == 0) {
    Put('-');
    return *this;
  }
  for (UINTN i = 0; i < MaxChars && Field[i] != 0; ++i) {
    CHAR16 C = Field[i];
    // Escaping '%' itself keeps the output unambiguous: a space becomes %0020 and a percent sign
    // %0025.
    if (C > 0x20 && C < 0x7F && C != u'%') {
      Put(static_cast<CHAR8>(C));
    } else {
      Put('%');
      for (int Shift = 12; Shift >= 0; Shift -= 4) Put(kHexUpper[(C >> Shift) & 0xF]);
    }
  }
  return *this;
}

ReportLine &ReportLine::Hex(UINT64 Value, UINTN Digits) {
  Separator();
  if (Digits == 0 || Digits > 16) Digits = 16;
  // Higher digits are dropped without notice: 0x1EB with Digits 2 prints EB.
  for (UINTN i = Digits; i > 0; --i) Put(kHexUpper[(Value >> (4 * (i - 1))) & 0xF]);
  return *this;
}

ReportLine &ReportLine::Decimal(UINT64 Value) {
  Separator();
  // Twenty digits hold the largest UINT64; they are stored lowest first and printed backwards.
  CHAR8 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0 && Count < sizeof(Digits));
  while (Count > 0) Put(Digits[--Count]);
  return *this;
}

ReportLine &ReportLine::Guid(const EFI_GUID &Value) {
  Separator();
  auto HexField = [this](UINT64 V, UINTN Digits) {
    for (UINTN i = Digits; i > 0; --i) Put(kHexUpper[(V >> (4 * (i - 1))) & 0xF]);
  };
  HexField(Value.Data1, 8);
  Put('-');
  HexField(Value.Data2, 4);
  Put('-');
  HexField(Value.Data3, 4);
  Put('-');
  HexField(Value.Data4[0], 2);
  HexField(Value.Data4[1], 2);
  Put('-');
  for (int i = 2; i < 8; ++i) HexField(Value.Data4[i], 2);
  return *this;
}

ReportLine &ReportLine::Bytes(const VOID *Data, UINTN Size) {
  Separator();
  const UINT8 *B = static_cast<const UINT8 *>(Data);
  if (B == nullptr || Size == 0) {
    Put('-');
    return *this;
  }
  for (UINTN i = 0; i < Size; ++i) {
    Put(kHexLower[B[i] >> 4]);
    Put(kHexLower[B[i] & 0xF]);
  }
  return *this;
}

VOID ReportLine::End() {
  // Lets an explicit End be followed by the destructor without a second line break; fields added
  // after End may never be sent.
  if (Ended_) return;
  Ended_ = true;
  Flush();
  SerialWrite("\r\n");
}

}  // namespace vm
