#include "platform/memory.h"

#include "platform/services.h"

namespace {
UINTN gFailedAllocations;  // module state of this image
}  // namespace

VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    ++gFailedAllocations;
    return nullptr;
  }
  return Buffer;
}

UINTN FailedAllocationCount() { return gFailedAllocations; }

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

VOID *AllocateCopyPool(UINTN Size, const VOID *Source) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr && Size != 0) CopyMem(Buffer, Source, Size);
  return Buffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr && gBS != nullptr) gBS->FreePool(Buffer);
}

VOID ZeroAndFreePool(VOID *Buffer, UINTN Size) {
  if (Buffer == nullptr) return;
  SecureZeroMem(Buffer, Size);
  FreePool(Buffer);
}

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (D == S || Length == 0) return;
  if (D < S || D >= S + Length) {
    for (UINTN i = 0; i < Length; ++i) D[i] = S[i];
  } else {
    for (UINTN i = Length; i > 0; --i) D[i - 1] = S[i - 1];
  }
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) B[i] = Value;
}

VOID ZeroMem(VOID *Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Length; ++i) {
    if (X[i] != Y[i]) return static_cast<INTN>(X[i]) - static_cast<INTN>(Y[i]);
  }
  return 0;
}

VOID SecureZeroMem(VOID *Buffer, UINTN Length) {
  volatile UINT8 *B = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) B[i] = 0;
}
