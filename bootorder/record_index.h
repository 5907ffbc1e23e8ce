// A narrowing index over an array of load-option records, for passes that would otherwise compare
// every record with every other.
//
// Each slot of the array is entered under a 64-bit key that the caller computes from the record
// (RecordContentKey, RecordPathKey or its own); records that can never match are left out. A
// lookup walks the slots entered under one key in ascending slot order, so the first candidate
// that passes the caller's full comparison is the element a scan from the front of the array
// would take. Keys only narrow: equal keys do not mean equal records, and every candidate is
// checked as the scan checks it.
//
//   RecordIndex Index;
//   if (Index.Open(Count))                          // FALSE when out of pool: scan linearly
//     for (UINTN i = Count; i-- > 0;) Index.Insert(i, RecordPathKey(Array[i].FilePath));
//   for (UINT32 s = Index.First(Key); s != RecordIndex::NONE; s = Index.Next(s, Key)) ...
//
// Memory: one pool block, freed by Close or the destructor.
#pragma once

#include "bootmanager/load_options.h"
#include "platform/memory.h"

// Keys are HashBytes values (platform/memory.h): a run hashed in pieces has the key of the whole run.

// Key of a record's content as FindLoadOption compares it: description (null as the empty
// string), file path over its measured size and optional data.
UINT64 RecordContentKey(const BOOT_LOAD_OPTION &Option);
// Key of a path's bytes over DevicePathSize; *Size gets that size (0 for a null or malformed path,
// which equals no other path: such a record is not entered).
UINT64 RecordPathKey(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size);

class RecordIndex {
 public:
  static constexpr UINT32 NONE = 0xFFFFFFFFu;

  RecordIndex() = default;
  RecordIndex(const RecordIndex &) = delete;
  RecordIndex &operator=(const RecordIndex &) = delete;
  ~RecordIndex() { Close(); }

  // Room for slots 0..Slots-1, none entered. FALSE (and an index that is not Ready) when the pool
  // is exhausted or Slots does not fit.
  BOOLEAN Open(UINTN Slots);
  VOID Close();
  BOOLEAN Ready() const { return Heads_ != nullptr; }

  // Enters Slot under Key (a slot already entered moves to the new key). Inserting from the last
  // slot to the first costs one step each.
  VOID Insert(UINTN Slot, UINT64 Key);
  // Takes Slot out (nothing when it is not entered).
  VOID Remove(UINTN Slot);
  // The first / next slot entered under Key, in ascending order; NONE ends.
  UINT32 First(UINT64 Key) const;
  UINT32 Next(UINT32 Slot, UINT64 Key) const;

 private:
  static constexpr UINT32 NOT_ENTERED = 0xFFFFFFFEu;
  UINT32 Bucket(UINT64 Key) const { return static_cast<UINT32>((Key ^ (Key >> 29)) & (BucketCount_ - 1)); }
  UINT32 Skip(UINT32 Slot, UINT64 Key) const;

  VOID *Block_ = nullptr;
  UINT32 *Heads_ = nullptr;  // BucketCount_ chain heads
  UINT32 *Links_ = nullptr;  // per slot: next slot of its chain, NONE, or NOT_ENTERED
  UINT64 *Keys_ = nullptr;   // per slot: the key it was entered under
  UINTN Slots_ = 0;
  UINTN BucketCount_ = 0;    // a power of two
};
