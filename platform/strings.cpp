/*
 * Measures, compares, copies and converts NUL-terminated strings. The length functions take null
 * as empty, and the copying ones build on them: StrDup sizes its copy with StrSize, and StrCatS
 * finds the end with StrnLen before handing the rest to StrCpyS. The comparisons dereference their
 * arguments unchecked, so callers must pass real strings.
 */
#include "platform/strings.h"

#include "platform/memory.h"

UINTN StrLen(const CHAR16 *S) {
  UINTN N = 0;
  if (S == nullptr) return 0;
  while (S[N] != 0) ++N;
  return N;
}

UINTN StrSize(const CHAR16 *S) { return (StrLen(S) + 1) * sizeof(CHAR16); }

UINTN StrnLen(const CHAR16 *S, UINTN MaxChars) {
  UINTN N = 0;
  if (S == nullptr) return 0;
  while (N < MaxChars && S[N] != 0) ++N;
  return N;
}

INTN StrCmp(const CHAR16 *A, const CHAR16 *B) {
  // Testing only A for the NUL is enough: if B ends first, the characters differ and the loop
  // stops.
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return static_cast<INTN>(*A) - static_cast<INTN>(*B);
}

INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN MaxChars) {
  for (UINTN i = 0; i < MaxChars; ++i) {
    if (A[i] != B[i]) return static_cast<INTN>(A[i]) - static_cast<INTN>(B[i]);
    if (A[i] == 0) return 0;
  }
  return 0;
}

VOID StrCpyS(CHAR16 *Dest, UINTN DestChars, const CHAR16 *Src) {
  if (Dest == nullptr || DestChars == 0) return;
  UINTN i = 0;
  // The i + 1 bound keeps the last slot for the NUL: "abcdef" into 4 characters gives "abc". A
  // null Src gives an empty string.
  for (; Src != nullptr && Src[i] != 0 && i + 1 < DestChars; ++i) Dest[i] = Src[i];
  Dest[i] = 0;
}

VOID StrCatS(CHAR16 *Dest, UINTN DestChars, const CHAR16 *Src) {
  if (Dest == nullptr || DestChars == 0) return;
  UINTN Len = StrnLen(Dest, DestChars);
  // Without a NUL inside DestChars there is no end to append at, so Dest is left untouched.
  if (Len >= DestChars) return;
  StrCpyS(Dest + Len, DestChars - Len, Src);
}

CHAR16 *StrDup(const CHAR16 *S) {
  if (S == nullptr) return nullptr;
  return static_cast<CHAR16 *>(AllocateCopyPool(StrSize(S), S));
}

UINTN AsciiStrLen(const CHAR8 *S) {
  UINTN N = 0;
  if (S == nullptr) return 0;
  while (S[N] != 0) ++N;
  return N;
}

UINTN AsciiStrnLen(const CHAR8 *S, UINTN MaxChars) {
  UINTN N = 0;
  if (S == nullptr) return 0;
  while (N < MaxChars && S[N] != 0) ++N;
  return N;
}

UINTN AsciiStrSize(const CHAR8 *S) { return AsciiStrLen(S) + 1; }

INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  // Compared as unsigned bytes, so values above 0x7F sort after plain ASCII even where CHAR8 is
  // signed.
  return static_cast<INTN>(static_cast<UINT8>(*A)) - static_cast<INTN>(static_cast<UINT8>(*B));
}

CHAR16 *AsciiToStrDup(const CHAR8 *S) {
  if (S == nullptr) return nullptr;
  UINTN Len = AsciiStrLen(S);
  CHAR16 *D = static_cast<CHAR16 *>(AllocatePool((Len + 1) * sizeof(CHAR16)));
  if (D == nullptr) return nullptr;
  // Running to Len inclusive copies the NUL too; the UINT8 cast prevents sign extension, so 0xE9
  // becomes 0x00E9.
  for (UINTN i = 0; i <= Len; ++i) D[i] = static_cast<UINT8>(S[i]);
  return D;
}

bool StrHexToUint64(const CHAR16 *S, UINT64 *Value) {
  if (S == nullptr || *S == 0 || Value == nullptr) return false;
  UINT64 V = 0;
  for (; *S != 0; ++S) {
    UINT64 Digit;
    if (*S >= u'0' && *S <= u'9') Digit = *S - u'0';
    else if (*S >= u'a' && *S <= u'f') Digit = *S - u'a' + 10;
    else if (*S >= u'A' && *S <= u'F') Digit = *S - u'A' + 10;
    else return false;
    // A digit in the top four bits would be shifted out, so it fails first. Leading zeros do not
    // count towards the limit, and *Value is written only on success.
    if (V >> 60) return false;
    V = (V << 4) | Digit;
  }
  *Value = V;
  return true;
}
