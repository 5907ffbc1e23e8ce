// SHA-256 for the stand-in credential store (drivers never hash a password). Freestanding, no
// allocation. The context holds message bytes while a digest is computed: Finish wipes it, and a
// caller that gives up early calls Wipe.
//
//   Sha256 H;
//   H.Update(Salt, 16);
//   H.Update(Password, Bytes);
//   UINT8 Digest[Sha256::kDigestBytes];
//   H.Finish(Digest);            // the context is zeroed afterwards
#pragma once

#include "platform/uefi_base.h"

class Sha256 {
 public:
  static constexpr UINTN kDigestBytes = 32;

  Sha256() { Start(); }
  ~Sha256() { Wipe(); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  VOID Start();
  VOID Update(const VOID *Data, UINTN Bytes);
  // Writes the digest and zeroes the whole context (message block and state).
  VOID Finish(UINT8 Digest[kDigestBytes]);
  VOID Wipe();

 private:
  VOID Compress(const UINT8 *Block);

  UINT32 State_[8];
  UINT8 Block_[64];
  UINT32 Schedule_[64];  // kept in the context so that it is wiped with it
  UINT64 TotalBytes_;
  UINTN Used_;
};
