// Formatted print with the firmware conventions:
//   %s UCS-2 string, %a ASCII string, %g GUID (pointer, printed 8-4-4-4-12 upper case),
//   %c UCS-2 character, %d / %u decimal, %x / %X hexadecimal, a width with an optional 0 flag
//   ("%04x", "%08x"), an l / L size prefix for 64-bit values ("%016LX"), %r an EFI_STATUS name, %%.
// Integer arguments without l/L are read as 32-bit; with l/L as 64-bit.
// Also: a '-' flag (left-aligned), a '*' width, a precision for strings ("%.8a": at most 8
// characters), %i, %p (16 upper-case hex digits). A null %s / %a prints "<null string>", a null %g
// "<null guid>"; %r of a status without a name prints "Status 0x<16 hex digits>"; an unknown
// conversion is printed as written. In the ASCII variant a UCS-2 character above 0xFF becomes '?'.
#pragma once

#include "platform/uefi_base.h"

// Formats into Buffer (BufferChars characters, NUL included) and returns the number of
// characters written without the NUL. Output that does not fit is cut off.
UINTN UnicodeSPrint(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, ...);
UINTN UnicodeVSPrint(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, va_list Args);
// Same with an ASCII format and output.
UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, ...);
UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, va_list Args);
// Formats into a new pool string (null on exhaustion).
CHAR16 *CatSPrint(const CHAR16 *Format, ...);

// The name of a status ("Success", "Not Found", ...), for logs and reports.
const CHAR8 *StatusName(EFI_STATUS Status);
