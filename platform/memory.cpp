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

namespace {

// The helpers move eight bytes at a time where both sides allow an aligned 64-bit access, and
// single bytes at the edges. The word type may alias any object, as the byte access it replaces.
typedef UINT64 __attribute__((may_alias)) MemoryWord;
constexpr UINTN kWord = sizeof(MemoryWord);

inline UINTN Misalignment(const VOID *P) { return reinterpret_cast<UINTN>(P) & (kWord - 1); }

}  // namespace

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (D == S || Length == 0) return;
  const bool Words = Misalignment(D) == Misalignment(S);
  if (D < S || D >= S + Length) {
    // Forwards: no byte is read after the destination wrote over it.
    if (Words) {
      while (Length != 0 && Misalignment(D) != 0) {
        *D++ = *S++;
        --Length;
      }
      for (; Length >= kWord; Length -= kWord, D += kWord, S += kWord)
        *reinterpret_cast<MemoryWord *>(D) = *reinterpret_cast<const MemoryWord *>(S);
    }
    while (Length != 0) {
      *D++ = *S++;
      --Length;
    }
  } else {
    // The destination overlaps the source's end: backwards.
    D += Length;
    S += Length;
    if (Words) {
      while (Length != 0 && Misalignment(D) != 0) {
        *--D = *--S;
        --Length;
      }
      for (; Length >= kWord; Length -= kWord) {
        D -= kWord;
        S -= kWord;
        *reinterpret_cast<MemoryWord *>(D) = *reinterpret_cast<const MemoryWord *>(S);
      }
    }
    while (Length != 0) {
      *--D = *--S;
      --Length;
    }
  }
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  while (Length != 0 && Misalignment(B) != 0) {
    *B++ = Value;
    --Length;
  }
  const MemoryWord Pattern = 0x0101010101010101ull * Value;
  for (; Length >= kWord; Length -= kWord, B += kWord) *reinterpret_cast<MemoryWord *>(B) = Pattern;
  while (Length != 0) {
    *B++ = Value;
    --Length;
  }
}

VOID ZeroMem(VOID *Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  if (Misalignment(X) == Misalignment(Y)) {
    while (Length != 0 && Misalignment(X) != 0) {
      if (*X != *Y) return static_cast<INTN>(*X) - static_cast<INTN>(*Y);
      ++X;
      ++Y;
      --Length;
    }
    // Equal words are skipped whole; the first unequal one is compared byte by byte below.
    while (Length >= kWord && *reinterpret_cast<const MemoryWord *>(X) == *reinterpret_cast<const MemoryWord *>(Y)) {
      X += kWord;
      Y += kWord;
      Length -= kWord;
    }
  }
  for (UINTN i = 0; i < Length; ++i) {
    if (X[i] != Y[i]) return static_cast<INTN>(X[i]) - static_cast<INTN>(Y[i]);
  }
  return 0;
}

VOID SecureZeroMem(VOID *Buffer, UINTN Length) {
  volatile UINT8 *B = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) B[i] = 0;
}

UINT64 HashBytes(UINT64 H, const VOID *Bytes, UINTN Size) {
  const UINT8 *B = static_cast<const UINT8 *>(Bytes);
  for (UINTN I = 0; I < Size; ++I) H = (H ^ B[I]) * 0x100000001B3ull;
  return H;
}
