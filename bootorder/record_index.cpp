/*
 * Hashes load options into 64-bit keys and chains array slots by key, so that a caller compares
 * only the slots that share a key. Open carves one pool block into keys, chain heads and links;
 * Insert and Remove relink a slot under its bucket. First and Next follow a chain through Skip,
 * which passes over different keys that fell into the same bucket. Without a successful Open,
 * lookups return NONE and Insert and Remove do nothing.
 */
#include "bootorder/record_index.h"

#include "platform/device_path.h"
#include "platform/memory.h"

UINT64 RecordPathKey(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size) {
  const UINTN Measured = DevicePathSize(Path);
  if (Size != nullptr) *Size = Measured;
  return Measured == 0 ? BYTE_HASH_START : HashBytes(BYTE_HASH_START, Path, Measured);
}

UINT64 RecordContentKey(const BOOT_LOAD_OPTION &Option) {
  UINT64 H = BYTE_HASH_START;
  if (Option.Description != nullptr) {
    UINTN Chars = 0;
    while (Option.Description[Chars] != 0) ++Chars;
    H = HashBytes(H, Option.Description, Chars * sizeof(CHAR16));
  }
  // The sizes separate the parts, so that bytes moving from one part to the next change the key.
  const UINTN PathSize = DevicePathSize(Option.FilePath);
  H = HashBytes(H, &PathSize, sizeof PathSize);
  if (PathSize != 0) H = HashBytes(H, Option.FilePath, PathSize);
  const UINT32 DataSize = Option.OptionalData != nullptr ? Option.OptionalDataSize : 0;
  H = HashBytes(H, &DataSize, sizeof DataSize);
  if (DataSize != 0) H = HashBytes(H, Option.OptionalData, DataSize);
  return H;
}

BOOLEAN RecordIndex::Open(UINTN Slots) {
  Close();
  // Links_ holds slot numbers and the two markers in the same 32 bits, so the slot count must stay
  // below the smaller marker.
  if (Slots >= NOT_ENTERED) return FALSE;
  // Bucket masks with the count minus one, so the count doubles from 16 until it reaches twice the
  // slots: 20 slots take 64 buckets.
  UINTN Buckets = 16;
  while (Buckets < Slots * 2) Buckets *= 2;
  const UINTN Size = Buckets * sizeof(UINT32) + Slots * (sizeof(UINT32) + sizeof(UINT64));
  Block_ = AllocatePool(Size);
  if (Block_ == nullptr) return FALSE;
  // Keys first: their alignment is the block's.
  Keys_ = static_cast<UINT64 *>(Block_);
  Heads_ = reinterpret_cast<UINT32 *>(Keys_ + Slots);
  Links_ = Heads_ + Buckets;
  // Four 0xFF bytes read as NONE, so each chain starts empty.
  SetMem(Heads_, Buckets * sizeof(UINT32), 0xFF);
  for (UINTN I = 0; I < Slots; ++I) Links_[I] = NOT_ENTERED;
  Slots_ = Slots;
  BucketCount_ = Buckets;
  return TRUE;
}

VOID RecordIndex::Close() {
  FreePool(Block_);
  Block_ = nullptr;
  Heads_ = Links_ = nullptr;
  Keys_ = nullptr;
  Slots_ = BucketCount_ = 0;
}

VOID RecordIndex::Insert(UINTN Slot, UINT64 Key) {
  if (!Ready() || Slot >= Slots_) return;
  // Remove finds the old chain through Keys_[Slot], so it has to run before the new key overwrites
  // it.
  Remove(Slot);
  const UINT32 S = static_cast<UINT32>(Slot);
  Keys_[S] = Key;
  // Chains hold their slots in ascending order.
  UINT32 *Link = &Heads_[Bucket(Key)];
  while (*Link != NONE && *Link < S) Link = &Links_[*Link];
  Links_[S] = *Link;
  *Link = S;
}

VOID RecordIndex::Remove(UINTN Slot) {
  if (!Ready() || Slot >= Slots_ || Links_[Slot] == NOT_ENTERED) return;
  const UINT32 S = static_cast<UINT32>(Slot);
  UINT32 *Link = &Heads_[Bucket(Keys_[S])];
  while (*Link != NONE && *Link != S) Link = &Links_[*Link];
  if (*Link == S) *Link = Links_[S];
  Links_[S] = NOT_ENTERED;
}

UINT32 RecordIndex::Skip(UINT32 Slot, UINT64 Key) const {
  while (Slot != NONE && Keys_[Slot] != Key) Slot = Links_[Slot];
  return Slot;
}

UINT32 RecordIndex::First(UINT64 Key) const { return Ready() ? Skip(Heads_[Bucket(Key)], Key) : NONE; }

UINT32 RecordIndex::Next(UINT32 Slot, UINT64 Key) const {
  if (!Ready() || Slot >= Slots_ || Links_[Slot] == NOT_ENTERED) return NONE;
  return Skip(Links_[Slot], Key);
}
