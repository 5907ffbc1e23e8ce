// The decision trace's formatting, common to both targets; the sink is per target.
#include "platform/trace.h"

#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/print.h"

#ifndef ZQ_MODULE_NAME
#define ZQ_MODULE_NAME "ZQ"
#endif

namespace {

constexpr UINTN kTraceLineChars = 256;

// Text from variables and disks ends up in lines: a stored description must not be able to start
// a line of its own or move the cursor of the terminal that shows the log.
VOID ReplaceControlCharacters(CHAR8 *Text) {
  for (; *Text != '\0'; ++Text) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20 and
    // replaced.
    UINT8 C = static_cast<UINT8>(*Text);
    if (C < 0x20 || C == 0x7F) *Text = '?';
  }
}

// Builds the line in place: each print returns its length without the NUL, so the next piece
// starts on that NUL and overwrites it. Status and Path are optional suffixes; null leaves them
// out.
VOID EmitLine(TraceLevel Level, const CHAR8 *Format, va_list Args, const EFI_STATUS *Status,
              const CHAR16 *Path = nullptr) {
  CHAR8 Line[kTraceLineChars];
  UINTN Used = AsciiSPrint(Line, kTraceLineChars, "[%a] %a", ZQ_MODULE_NAME, Level == TraceLevel::Error ? "error: " : "");
  Used += AsciiVSPrint(Line + Used, kTraceLineChars - Used, Format, Args);
  // Used can reach 255, when only the NUL fits; a suffix is then skipped.
  if (Status != nullptr && Used < kTraceLineChars - 1)
    AsciiSPrint(Line + Used, kTraceLineChars - Used, ": %r", *Status);
  if (Path != nullptr && Used < kTraceLineChars - 1) AsciiSPrint(Line + Used, kTraceLineChars - Used, " at %s", Path);
  // Runs after the last piece, so text from the arguments and the path is covered as well.
  ReplaceControlCharacters(Line);
  TraceSinkWrite(Line);
}

}  // namespace

BOOLEAN TraceEnabled(TraceLevel Level) {
  // Off needs its own test, because every sink level is at least 0. A sink at Info (2) passes
  // Error (1) and Info but not Verbose (3).
  return Level != TraceLevel::Off && static_cast<UINT8>(TraceSinkLevel()) >= static_cast<UINT8>(Level);
}

VOID TraceLineV(TraceLevel Level, const CHAR8 *Format, va_list Args) {
  if (Format == nullptr || !TraceEnabled(Level)) return;
  EmitLine(Level, Format, Args, nullptr);
}

VOID TraceLine(TraceLevel Level, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  // A variadic list cannot be passed on as "...", so the wrappers hand a va_list to TraceLineV,
  // which checks the format and level.
  TraceLineV(Level, Format, Args);
  va_end(Args);
}

VOID TraceInfo(const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  TraceLineV(TraceLevel::Info, Format, Args);
  va_end(Args);
}

VOID TraceVerbose(const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  TraceLineV(TraceLevel::Verbose, Format, Args);
  va_end(Args);
}

VOID FormatOptionNumbers(CHAR8 *Buffer, UINTN BufferChars, const VOID *Numbers, UINTN Count) {
  if (Buffer == nullptr || BufferChars == 0) return;
  Buffer[0] = '\0';
  const UINT8 *Bytes = static_cast<const UINT8 *>(Numbers);
  if (Bytes == nullptr) return;
  UINTN Used = 0;
  UINTN i = 0;
  for (; i < Count; ++i) {
    // Room for this number, and for ",..." when more follow.
    const UINTN Need = (i == 0 ? 4 : 5) + (i + 1 < Count ? 4 : 0);
    // The extra 1 is the NUL. With 3 numbers and 10 characters, the first needs 0 + 8 + 1 = 9 and
    // fits; the second needs 4 + 9 + 1 = 14 and stops the loop, leaving "0001,...".
    if (Used + Need + 1 > BufferChars) break;
    // Joined from single bytes, low byte first, so Numbers may have any alignment.
    const UINT32 Number = static_cast<UINT32>(Bytes[2 * i]) | (static_cast<UINT32>(Bytes[2 * i + 1]) << 8);
    Used += AsciiSPrint(Buffer + Used, BufferChars - Used, i == 0 ? "%04x" : ",%04x", Number);
  }
  if (i < Count) AsciiSPrint(Buffer + Used, BufferChars - Used, i == 0 ? "..." : ",...");
}

VOID TraceInfoAtPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR8 *Format, ...) {
  if (Format == nullptr || !TraceEnabled(TraceLevel::Info)) return;
  // The PoolPtr frees the text on return. A null text, whether from a null Path or from the
  // conversion, is shown as "(no path)".
  PoolPtr<CHAR16> Text(Path != nullptr ? DevicePathToText(Path, DEVICE_PATH_MAX_SIZE) : nullptr);
  va_list Args;
  va_start(Args, Format);
  EmitLine(TraceLevel::Info, Format, Args, nullptr, Text ? Text.Get() : u"(no path)");
  va_end(Args);
}

EFI_STATUS TraceStatus(EFI_STATUS Status, const CHAR8 *Format, ...) {
  // Status goes back even when nothing is written. It is not tested either, so a success code
  // passed here would also be written as an error line.
  if (Format == nullptr || !TraceEnabled(TraceLevel::Error)) return Status;
  va_list Args;
  va_start(Args, Format);
  EmitLine(TraceLevel::Error, Format, Args, &Status);
  va_end(Args);
  return Status;
}
