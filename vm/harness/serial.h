// Report lines on the first serial port (COM1, 0x3F8), written byte by byte so that the report
// does not depend on the console drivers. The host side keeps every line that starts with "ZQVM ".
//
//   ReportLine Line("VAR");
//   Line.Guid(VendorGuid).Ucs2Name(Name).Hex32(Attributes).Bytes(Data, Size);
//   Line.End();            // "ZQVM VAR <guid> <name> <attrs> <data>\r\n"
#pragma once

#include "platform/uefi_base.h"

namespace vm {

// Raw text to COM1 (no prefix, no line end).
VOID SerialWrite(const CHAR8 *Text);

// One "ZQVM <kind> <field> <field> ..." line. Fields are separated by single spaces; an empty field
// is written as "-" so that the host can split on spaces. The line is sent by End() (or the
// destructor), with a leading line break so that console output before it never shares its line.
class ReportLine {
 public:
  explicit ReportLine(const CHAR8 *Kind);
  ~ReportLine();
  ReportLine(const ReportLine &) = delete;
  ReportLine &operator=(const ReportLine &) = delete;

  ReportLine &Text(const CHAR8 *Field);
  // A UCS-2 string: printable ASCII other than space and '%' as is, anything else as %XXXX.
  ReportLine &Ucs2(const CHAR16 *Field, UINTN MaxChars);
  ReportLine &Guid(const EFI_GUID &Value);
  ReportLine &Hex(UINT64 Value, UINTN Digits);  // fixed width, upper case
  ReportLine &Decimal(UINT64 Value);
  ReportLine &Status(EFI_STATUS Value) { return Hex(Value, 16); }
  // Bytes as lower-case hex pairs; "-" when Size is 0.
  ReportLine &Bytes(const VOID *Data, UINTN Size);
  VOID End();

 private:
  VOID Separator();
  VOID Put(CHAR8 C);
  VOID Flush();

  CHAR8 Buffer_[256];
  UINTN Used_ = 0;
  bool First_ = true;
  bool Ended_ = false;
};

}  // namespace vm
