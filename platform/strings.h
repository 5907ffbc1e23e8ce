// UCS-2 and ASCII string helpers. Bounded variants take a limit in characters.
#pragma once

#include "platform/uefi_base.h"

UINTN StrLen(const CHAR16 *S);
// Bytes including the terminating NUL.
UINTN StrSize(const CHAR16 *S);
// Length of S, looking at no more than MaxChars characters.
UINTN StrnLen(const CHAR16 *S, UINTN MaxChars);
INTN StrCmp(const CHAR16 *A, const CHAR16 *B);
INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN MaxChars);
// Copies with truncation into DestChars characters (always NUL-terminated when DestChars > 0).
VOID StrCpyS(CHAR16 *Dest, UINTN DestChars, const CHAR16 *Src);
VOID StrCatS(CHAR16 *Dest, UINTN DestChars, const CHAR16 *Src);
// Pool copy of S; null on exhaustion or when S is null.
CHAR16 *StrDup(const CHAR16 *S);

UINTN AsciiStrLen(const CHAR8 *S);
UINTN AsciiStrnLen(const CHAR8 *S, UINTN MaxChars);
UINTN AsciiStrSize(const CHAR8 *S);
INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B);
// Pool UCS-2 copy of an ASCII string.
CHAR16 *AsciiToStrDup(const CHAR8 *S);

// Parses hexadecimal digits (no prefix); false on any other character or overflow.
bool StrHexToUint64(const CHAR16 *S, UINT64 *Value);
