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

}  // namespace fakes
