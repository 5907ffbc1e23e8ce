// Pool memory and byte helpers, with owners that free on every path.
#pragma once

#include "platform/uefi_base.h"

VOID *AllocatePool(UINTN Size);
// Pool allocations of this image that failed so far (a pass compares it before and after to learn
// whether it lost work to a lack of memory).
UINTN FailedAllocationCount();
VOID *AllocateZeroPool(UINTN Size);
VOID *AllocateCopyPool(UINTN Size, const VOID *Source);
// Frees a pool buffer; null is ignored.
VOID FreePool(VOID *Buffer);
// Zeroes Size bytes and frees the buffer (typed passwords and other secrets).
VOID ZeroAndFreePool(VOID *Buffer, UINTN Size);

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length);  // overlapping ranges allowed
VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID ZeroMem(VOID *Buffer, UINTN Length);
// Like memcmp: 0 when equal.
INTN CompareMem(const VOID *A, const VOID *B, UINTN Length);
// 64-bit FNV-1a over Size bytes, continued from H (BYTE_HASH_START for a fresh hash): hashing a
// run in pieces gives the hash of the whole run. For lookup tables, not for integrity.
inline constexpr UINT64 BYTE_HASH_START = 0xCBF29CE484222325ull;
UINT64 HashBytes(UINT64 H, const VOID *Bytes, UINTN Size);
// Zeroing that the compiler cannot drop as a dead store.
VOID SecureZeroMem(VOID *Buffer, UINTN Length);

inline UINT16 ReadUnaligned16(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return static_cast<UINT16>(B[0] | (B[1] << 8));
}
inline UINT32 ReadUnaligned32(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) | (static_cast<UINT32>(B[2]) << 16) |
         (static_cast<UINT32>(B[3]) << 24);
}
inline UINT64 ReadUnaligned64(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return static_cast<UINT64>(ReadUnaligned32(B)) | (static_cast<UINT64>(ReadUnaligned32(B + 4)) << 32);
}
inline VOID WriteUnaligned16(VOID *P, UINT16 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  B[0] = static_cast<UINT8>(V);
  B[1] = static_cast<UINT8>(V >> 8);
}
inline VOID WriteUnaligned32(VOID *P, UINT32 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  for (int i = 0; i < 4; ++i) B[i] = static_cast<UINT8>(V >> (8 * i));
}
inline VOID WriteUnaligned64(VOID *P, UINT64 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  for (int i = 0; i < 8; ++i) B[i] = static_cast<UINT8>(V >> (8 * i));
}

// Owns one pool buffer; frees it when it goes out of scope.
template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *P) : P_(P) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&O) : P_(O.Release()) {}
  PoolPtr &operator=(PoolPtr &&O) {
    if (this != &O) Reset(O.Release());
    return *this;
  }
  ~PoolPtr() { FreePool(P_); }

  T *Get() const { return P_; }
  T *operator->() const { return P_; }
  T &operator[](UINTN I) const { return P_[I]; }
  explicit operator bool() const { return P_ != nullptr; }
  T *Release() {
    T *P = P_;
    P_ = nullptr;
    return P;
  }
  VOID Reset(T *P = nullptr) {
    if (P_ != P) FreePool(P_);
    P_ = P;
  }
  // For out-parameters of services that allocate: PoolPtr<X> p; Service(p.Out());
  T **Out() {
    Reset();
    return &P_;
  }

 private:
  T *P_ = nullptr;
};

// A pool buffer with its size.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  PoolBuffer(VOID *Data, UINTN Size) : Data_(static_cast<UINT8 *>(Data)), Size_(Size) {}
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  PoolBuffer(PoolBuffer &&O) : Data_(O.Data_), Size_(O.Size_) {
    O.Data_ = nullptr;
    O.Size_ = 0;
  }
  PoolBuffer &operator=(PoolBuffer &&O) {
    if (this != &O) {
      FreePool(Data_);
      Data_ = O.Data_;
      Size_ = O.Size_;
      O.Data_ = nullptr;
      O.Size_ = 0;
    }
    return *this;
  }
  ~PoolBuffer() { FreePool(Data_); }

  // Allocates Size bytes (zeroed); false when the pool is exhausted.
  bool Allocate(UINTN Size) {
    Reset();
    Data_ = static_cast<UINT8 *>(AllocateZeroPool(Size == 0 ? 1 : Size));
    Size_ = Data_ != nullptr ? Size : 0;
    return Data_ != nullptr;
  }
  VOID Reset() {
    FreePool(Data_);
    Data_ = nullptr;
    Size_ = 0;
  }
  UINT8 *Data() const { return Data_; }
  UINTN Size() const { return Size_; }
  explicit operator bool() const { return Data_ != nullptr; }
  UINT8 *Release() {
    UINT8 *D = Data_;
    Data_ = nullptr;
    Size_ = 0;
    return D;
  }

 private:
  UINT8 *Data_ = nullptr;
  UINTN Size_ = 0;
};

// A buffer for typed passwords and other secrets: zeroed over its whole size before it is freed,
// on every path.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  ~SecretBuffer() { Reset(); }

  bool Allocate(UINTN Size) {
    Reset();
    Data_ = static_cast<UINT8 *>(AllocateZeroPool(Size == 0 ? 1 : Size));
    Size_ = Data_ != nullptr ? Size : 0;
    return Data_ != nullptr;
  }
  VOID Reset() {
    if (Data_ != nullptr) ZeroAndFreePool(Data_, Size_);
    Data_ = nullptr;
    Size_ = 0;
  }
  UINT8 *Data() const { return Data_; }
  UINTN Size() const { return Size_; }

 private:
  UINT8 *Data_ = nullptr;
  UINTN Size_ = 0;
};
