// Byte helpers shared by the stand-ins, which do without the platform memory routines.
#pragma once

#include "platform/uefi_base.h"

namespace fakes {

inline VOID ZeroBytes(VOID *P, UINTN Size) {
  UINT8 *B = static_cast<UINT8 *>(P);
  for (UINTN i = 0; i < Size; ++i) B[i] = 0;
}

inline VOID CopyBytes(VOID *To, const VOID *From, UINTN Size) {
  UINT8 *T = static_cast<UINT8 *>(To);
  const UINT8 *F = static_cast<const UINT8 *>(From);
  for (UINTN i = 0; i < Size; ++i) T[i] = F[i];
}

// Zeroing that the compiler cannot drop as a dead store (secrets).
inline VOID SecureZeroBytes(VOID *P, UINTN Size) {
  volatile UINT8 *B = static_cast<volatile UINT8 *>(P);
  for (UINTN i = 0; i < Size; ++i) B[i] = 0;
}

// Like memcmp: 0 when equal.
inline INTN CompareBytes(const VOID *A, const VOID *B, UINTN Size) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Size; ++i)
    if (X[i] != Y[i]) return static_cast<INTN>(X[i]) - static_cast<INTN>(Y[i]);
  return 0;
}

inline UINTN StrLength(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return N;
}

inline BOOLEAN StrEqual(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

}  // namespace fakes
