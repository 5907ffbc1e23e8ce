// The pass-scoped variable snapshot: a small hash table of copies, filled by reads, updated by
// writes, dropped at the end of the pass.
#include "bootmanager/variable_snapshot.h"

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace {

// A first read with this many bytes fits every option, list, order and disk-0 map of a normal
// machine; a larger variable costs one more read.
constexpr UINTN kFirstGuessSize = 2048;
// A pass over a few hundred options holds some thousand variables (options, backups, lists).
constexpr UINTN kBucketCount = 1024;
constexpr UINTN kObserverSlots = 4;

// One copy: the header, then the name (NUL included), then the data, in one pool block.
struct SnapshotEntry {
  SnapshotEntry *Next;
  UINT32 Hash;  // HashName of the name and GUID, compared before them
  EFI_GUID Guid;
  UINT32 Attributes;
  BOOLEAN Present;
  BOOLEAN Pending;  // held for the store, not yet written (an order variable of the pass)
  BOOLEAN Creation;  // held write of a load option the store does not hold yet
  BOOLEAN DeleteHeld;  // held delete of a load option the store still holds
  BOOLEAN Overwrite;  // held write of new content over a load option the store holds
  BOOLEAN Parsed;  // ParseStatus and Held describe Data() as a load option
  EFI_STATUS ParseStatus;
  HELD_LOAD_OPTION Held;
  UINTN NameSize;
  UINTN DataSize;

  CHAR16 *Name() { return reinterpret_cast<CHAR16 *>(this + 1); }
  UINT8 *Data() { return reinterpret_cast<UINT8 *>(this + 1) + NameSize; }
};

// The name (whole UCS-2 characters) keeps the data 2-byte aligned, as a parsed description needs.
static_assert(sizeof(SnapshotEntry) % 8 == 0);

// Module state: plain data, zero with the image.
struct SnapshotTable {
  SnapshotEntry *Buckets[kBucketCount];
  UINTN Depth;  // open levels
  UINTN Count;  // entries held
  BOOLEAN Flushing;
  SNAPSHOT_OBSERVER Observers[kObserverSlots];
};
SnapshotTable gSnapshot;

VOID NotifyObservers(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (UINTN i = 0; i < kObserverSlots; ++i)
    if (gSnapshot.Observers[i] != nullptr) gSnapshot.Observers[i](Name, Guid);
}

UINT32 HashName(const CHAR16 *Name, const EFI_GUID *Guid) {
  // FNV-1a over the name's characters and the GUID's first word.
  UINT32 H = 2166136261u ^ Guid->Data1;
  for (const CHAR16 *C = Name; *C != 0; ++C) {
    H ^= static_cast<UINT32>(*C);
    H *= 16777619u;
  }
  return H;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return CompareMem(&A, &B, sizeof(EFI_GUID)) == 0; }

SnapshotEntry **FindSlot(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Hash) {
  SnapshotEntry **Slot = &gSnapshot.Buckets[Hash % kBucketCount];
  for (; *Slot != nullptr; Slot = &(*Slot)->Next) {
    const SnapshotEntry *E = *Slot;
    if (E->Hash == Hash && SameGuid(E->Guid, *Guid) && StrCmp(const_cast<SnapshotEntry *>(E)->Name(), Name) == 0)
      return Slot;
  }
  return Slot;
}

SnapshotEntry **FindSlot(const CHAR16 *Name, const EFI_GUID *Guid) { return FindSlot(Name, Guid, HashName(Name, Guid)); }

VOID DropAll() {
  NotifyObservers(nullptr, nullptr);
  for (UINTN b = 0; b < kBucketCount; ++b) {
    SnapshotEntry *E = gSnapshot.Buckets[b];
    while (E != nullptr) {
      SnapshotEntry *Next = E->Next;
      FreePool(E);
      E = Next;
    }
    gSnapshot.Buckets[b] = nullptr;
  }
  gSnapshot.Count = 0;
}

bool Usable(const CHAR16 *Name, const EFI_GUID *Guid) { return gSnapshot.Depth != 0 && Name != nullptr && Guid != nullptr; }

bool IsHexDigits(const CHAR16 *Text, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    const CHAR16 C = Text[i];
    const bool Hex = (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
    if (!Hex) return false;
  }
  return Text[Count] == 0;
}

// Writes one held entry (it leaves the snapshot first, so that the writer compares with the store
// itself; the write, or its skip when the store already holds these bytes, records it again).
VOID WriteHeldEntry(SnapshotEntry **Slot) {
  SnapshotEntry *E = *Slot;
  *Slot = E->Next;
  --gSnapshot.Count;
  NotifyObservers(E->Name(), &E->Guid);
  // A new option is known to be absent from the store, an option whose delete is held known to be
  // stored: the writer need not ask the store (the stand-in byte is replaced by the delete).
  if (E->Creation) RecordSnapshotVariable(E->Name(), &E->Guid, 0, 0, nullptr);
  const UINT8 StandIn = 0;
  if (E->DeleteHeld) RecordSnapshotVariable(E->Name(), &E->Guid, VARIABLE_ATTRIBUTES_SETTING, sizeof StandIn, &StandIn);
  const EFI_STATUS Status = SetVariableReportingFailure(
      E->Name(), &E->Guid, E->Present ? E->Attributes : VARIABLE_ATTRIBUTES_SETTING, E->DataSize,
      E->Present ? E->Data() : nullptr);
  // A new Boot#### the store refused (a full store) leaves the orders again, as a failed write of
  // AddLoadOptionVariable does outside a snapshot: BootOrder must not name an option that is not
  // stored. The orders' edits are held like any other of the pass (they are written after the new
  // options), so the flush is suspended for them.
  if (EFI_ERROR(Status) && E->Creation && SameGuid(E->Guid, gEfiGlobalVariableGuid) &&
      IsHeldOptionVariable(E->Name(), &E->Guid)) {
    UINT32 Type = 0;
    UINT16 Number = 0;
    ParseLoadOptionName(E->Name(), &Type, &Number);
    const BOOLEAN Flushing = gSnapshot.Flushing;
    gSnapshot.Flushing = FALSE;
    RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
    gSnapshot.Flushing = Flushing;
  }
  FreePool(E);
}

// The order of a flush: the backups (new or overwritten), then the new options, then the
// options overwritten, then the orders, then the deletes. A backup is stored before the option
// whose content it keeps is written or overwritten, and the stored options keep what the pass
// found until every new option stands.
enum class HeldSort { Backups, Creations, OptionOverwrites, Orders, Deletes };

HeldSort SortOf(const SnapshotEntry *E) {
  if ((E->Creation || E->Overwrite) && !SameGuid(E->Guid, gEfiGlobalVariableGuid)) return HeldSort::Backups;
  if (E->Creation) return HeldSort::Creations;
  if (E->Overwrite) return HeldSort::OptionOverwrites;
  return E->DeleteHeld ? HeldSort::Deletes : HeldSort::Orders;
}

// Writes the held entries of one sort.
VOID FlushHeld(HeldSort Sort) {
  for (UINTN b = 0; b < kBucketCount; ++b) {
    for (SnapshotEntry **Slot = &gSnapshot.Buckets[b]; *Slot != nullptr;) {
      SnapshotEntry *E = *Slot;
      if (!E->Pending || SortOf(E) != Sort) {
        Slot = &E->Next;
        continue;
      }
      WriteHeldEntry(Slot);
      Slot = &gSnapshot.Buckets[b];  // the write may have added to this bucket: walk it again
    }
  }
}

}  // namespace

VOID BeginVariableSnapshot() { ++gSnapshot.Depth; }

VOID EndVariableSnapshot() {
  if (gSnapshot.Depth == 0) return;
  if (gSnapshot.Depth == 1) FlushVariableSnapshot();
  if (--gSnapshot.Depth == 0) DropAll();
}

VOID ForgetVariableSnapshot() {
  FlushVariableSnapshot();
  DropAll();
}

BOOLEAN IsHeldOrderVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  if (SameGuid(*Guid, gEfiGlobalVariableGuid)) return StrCmp(Name, EFI_BOOT_ORDER_VARIABLE_NAME) == 0 ? TRUE : FALSE;
  if (SameGuid(*Guid, gVendorVariableGuid))
    return StrCmp(Name, ZQ_UEFI_BOOT_ORDER_NAME) == 0 || StrCmp(Name, ZQ_LEGACY_BOOT_ORDER_NAME) == 0 ? TRUE : FALSE;
  return FALSE;
}

BOOLEAN HoldSnapshotWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size, const VOID *Data) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing) return FALSE;
  RecordSnapshotVariable(Name, Guid, Attributes, Size, Data);
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return FALSE;  // no room for the copy: the caller writes through
  E->Pending = TRUE;
  return TRUE;
}

BOOLEAN IsHeldOptionVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || StrnCmp(Name, u"Boot", 4) != 0) return FALSE;
  if (SameGuid(*Guid, gEfiGlobalVariableGuid)) return IsHexDigits(Name + 4, 4) ? TRUE : FALSE;
  if (SameGuid(*Guid, gVendorVariableGuid)) return IsHexDigits(Name + 4, 8) ? TRUE : FALSE;
  return FALSE;
}

BOOLEAN HoldSnapshotCreation(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                             const VOID *Data) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing || !IsHeldOptionVariable(Name, Guid)) return FALSE;
  if (Size == 0 || Attributes == 0 || Data == nullptr) return FALSE;
  SnapshotEntry *Known = *FindSlot(Name, Guid);
  // Only a variable known to be absent from the store (read as absent, or created earlier in the
  // pass and still held) is new: any other write replaces stored content and goes through.
  if (Known == nullptr || !(Known->Creation || (!Known->Present && !Known->Pending))) return FALSE;
  RecordSnapshotVariable(Name, Guid, Attributes, Size, Data);
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return FALSE;  // no room for the copy: the caller writes through
  E->Pending = TRUE;
  E->Creation = TRUE;
  return TRUE;
}

BOOLEAN HoldSnapshotOverwrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                              const VOID *Data) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing || !IsHeldOptionVariable(Name, Guid)) return FALSE;
  if (Size == 0 || Attributes == 0 || Data == nullptr) return FALSE;
  SnapshotEntry *Known = *FindSlot(Name, Guid);
  // Only a variable known to be stored (read in this pass, or overwritten earlier in it and still
  // held); a creation or a held delete has its own path.
  if (Known == nullptr || !Known->Present || Known->Creation || Known->DeleteHeld) return FALSE;
  if (Known->Pending && !Known->Overwrite) return FALSE;
  RecordSnapshotVariable(Name, Guid, Attributes, Size, Data);
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return FALSE;  // no room for the copy: the caller writes through
  E->Pending = TRUE;
  E->Overwrite = TRUE;
  return TRUE;
}

BOOLEAN DropHeldCreation(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing) return FALSE;
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr || !E->Creation) return FALSE;
  // The store never held it: it is simply absent again.
  RecordSnapshotVariable(Name, Guid, 0, 0, nullptr);
  return TRUE;
}

BOOLEAN HoldSnapshotDelete(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing || !IsHeldOptionVariable(Name, Guid)) return FALSE;
  SnapshotEntry *Known = *FindSlot(Name, Guid);
  // A held overwrite is dropped by the delete: the store holds the old content, which goes.
  if (Known == nullptr || !Known->Present || (Known->Pending && !Known->Overwrite)) return FALSE;
  RecordSnapshotVariable(Name, Guid, 0, 0, nullptr);
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return FALSE;  // no room: the caller deletes at once
  E->Pending = TRUE;
  E->DeleteHeld = TRUE;
  return TRUE;
}

BOOLEAN CancelHeldDelete(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing) return FALSE;
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr || !E->DeleteHeld) return FALSE;
  ForgetSnapshotVariable(Name, Guid);  // the store still holds the old content
  return TRUE;
}

UINTN PendingSnapshotWrites() {
  UINTN Pending = 0;
  for (UINTN b = 0; b < kBucketCount; ++b)
    for (SnapshotEntry *E = gSnapshot.Buckets[b]; E != nullptr; E = E->Next) Pending += E->Pending ? 1 : 0;
  return Pending;
}

VOID FlushVariableSnapshot() {
  if (gSnapshot.Flushing) return;
  gSnapshot.Flushing = TRUE;
  // The new options first, so that the orders written after them name only stored options; the
  // deletes last, so that content that moved is stored and listed at its new place first.
  FlushHeld(HeldSort::Backups);
  FlushHeld(HeldSort::Creations);
  FlushHeld(HeldSort::OptionOverwrites);
  FlushHeld(HeldSort::Orders);
  FlushHeld(HeldSort::Deletes);
  gSnapshot.Flushing = FALSE;
}

VOID FlushHeldCopiesOf(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!Usable(Name, Guid) || gSnapshot.Flushing) return;
  const SnapshotEntry *Stored = *FindSlot(Name, Guid);
  if (Stored == nullptr || !Stored->Present || Stored->Pending) return;
  gSnapshot.Flushing = TRUE;
  for (UINTN b = 0; b < kBucketCount; ++b) {
    for (SnapshotEntry **Slot = &gSnapshot.Buckets[b]; *Slot != nullptr;) {
      SnapshotEntry *E = *Slot;
      const bool Copy = E != Stored && E->Creation && E->DataSize == Stored->DataSize &&
                        CompareMem(E->Data(), const_cast<SnapshotEntry *>(Stored)->Data(), E->DataSize) == 0;
      if (!Copy) {
        Slot = &E->Next;
        continue;
      }
      WriteHeldEntry(Slot);
      Slot = &gSnapshot.Buckets[b];
    }
  }
  gSnapshot.Flushing = FALSE;
}

VOID FlushHeldCreations() {
  if (gSnapshot.Flushing) return;
  gSnapshot.Flushing = TRUE;
  FlushHeld(HeldSort::Backups);
  FlushHeld(HeldSort::Creations);
  FlushHeld(HeldSort::OptionOverwrites);
  gSnapshot.Flushing = FALSE;
}

BOOLEAN IsVariableSnapshotOpen() { return gSnapshot.Depth != 0 ? TRUE : FALSE; }

UINTN SnapshotVariableCount() { return gSnapshot.Count; }

VOID ResetVariableSnapshot() {
  DropAll();
  gSnapshot.Depth = 0;
  gSnapshot.Flushing = FALSE;
}

SnapshotState LookupSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid, const UINT8 **Data, UINTN *Size,
                                     UINT32 *Attributes) {
  if (!Usable(Name, Guid)) return SnapshotState::Unknown;
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return SnapshotState::Unknown;
  if (!E->Present) return SnapshotState::Absent;
  if (Data != nullptr) *Data = E->Data();
  if (Size != nullptr) *Size = E->DataSize;
  if (Attributes != nullptr) *Attributes = E->Attributes;
  return SnapshotState::Present;
}

VOID ForgetSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!Usable(Name, Guid)) return;
  SnapshotEntry **Slot = FindSlot(Name, Guid);
  if (*Slot == nullptr) return;
  SnapshotEntry *E = *Slot;
  *Slot = E->Next;
  FreePool(E);
  --gSnapshot.Count;
  NotifyObservers(Name, Guid);
}

VOID RecordSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                            const VOID *Data) {
  if (!Usable(Name, Guid)) return;
  ForgetSnapshotVariable(Name, Guid);
  const bool Present = Size != 0 && Attributes != 0;
  if (Present && Data == nullptr) return;
  const UINTN NameSize = StrSize(Name);
  const UINTN DataSize = Present ? Size : 0;
  auto *E = static_cast<SnapshotEntry *>(AllocatePool(sizeof(SnapshotEntry) + NameSize + DataSize));
  if (E == nullptr) return;  // not held: the next read asks the store
  E->Hash = HashName(Name, Guid);
  E->Guid = *Guid;
  E->Attributes = Present ? Attributes : 0;
  E->Present = Present ? TRUE : FALSE;
  E->Pending = FALSE;
  E->Creation = FALSE;
  E->DeleteHeld = FALSE;
  E->Overwrite = FALSE;
  E->Parsed = FALSE;
  E->NameSize = NameSize;
  E->DataSize = DataSize;
  CopyMem(E->Name(), Name, NameSize);
  if (DataSize != 0) CopyMem(E->Data(), Data, DataSize);
  SnapshotEntry **Slot = FindSlot(Name, Guid, E->Hash);  // the end of its bucket's chain
  E->Next = nullptr;
  *Slot = E;
  ++gSnapshot.Count;
  NotifyObservers(Name, Guid);
}

BOOLEAN AddSnapshotObserver(SNAPSHOT_OBSERVER Observer) {
  if (Observer == nullptr) return FALSE;
  for (UINTN i = 0; i < kObserverSlots; ++i)
    if (gSnapshot.Observers[i] == Observer) return TRUE;
  for (UINTN i = 0; i < kObserverSlots; ++i) {
    if (gSnapshot.Observers[i] == nullptr) {
      gSnapshot.Observers[i] = Observer;
      return TRUE;
    }
  }
  return FALSE;
}

VOID RemoveSnapshotObserver(SNAPSHOT_OBSERVER Observer) {
  for (UINTN i = 0; i < kObserverSlots; ++i)
    if (gSnapshot.Observers[i] == Observer) gSnapshot.Observers[i] = nullptr;
}

namespace {

// Parses an entry's bytes as a load option, the way ReadLoadOptionVariable reads them.
VOID ParseHeldEntry(SnapshotEntry *E) {
  E->Parsed = TRUE;
  ZeroMem(&E->Held, sizeof(E->Held));
  LOAD_OPTION_LAYOUT &Layout = E->Held.Layout;
  if (EFI_ERROR(ValidateLoadOptionBytes(E->Data(), E->DataSize, &Layout))) {
    E->ParseStatus = EFI_INVALID_PARAMETER;
    return;
  }
  E->ParseStatus = EFI_SUCCESS;
  const UINT8 *Data = E->Data();
  BOOT_LOAD_OPTION &O = E->Held.Option;
  UINT32 Type = 0;
  UINT16 Number = 0;
  ParseLoadOptionName(E->Name(), &Type, &Number);
  O.OptionNumber = Number;
  O.OptionType = Type;
  O.Attributes = Layout.Attributes;
  O.Description = reinterpret_cast<CHAR16 *>(const_cast<UINT8 *>(Data + Layout.DescriptionOffset));
  O.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Data + Layout.FilePathOffset));
  O.OptionalData = Layout.OptionalDataSize != 0 ? const_cast<UINT8 *>(Data + Layout.OptionalDataOffset) : nullptr;
  O.OptionalDataSize = static_cast<UINT32>(Layout.OptionalDataSize);
  O.Tag = Layout.HasTrailer ? Layout.Trailer.Tag : 0;
  O.Signature = BOOT_OPTION_SIGNATURE;
  E->Held.PathNodes = DevicePathNodeSummary(O.FilePath, Layout.FilePathSize);
}

}  // namespace

SnapshotState ViewHeldLoadOption(const CHAR16 *Name, const EFI_GUID *Guid, const HELD_LOAD_OPTION **Held,
                                 EFI_STATUS *Status) {
  if (!Usable(Name, Guid)) return SnapshotState::Unknown;
  SnapshotEntry *E = *FindSlot(Name, Guid);
  if (E == nullptr) return SnapshotState::Unknown;
  if (!E->Present) return SnapshotState::Absent;
  if (!E->Parsed) ParseHeldEntry(E);
  if (Status != nullptr) *Status = E->ParseStatus;
  if (Held != nullptr) *Held = EFI_ERROR(E->ParseStatus) ? nullptr : &E->Held;
  return SnapshotState::Present;
}

EFI_STATUS PeekLoadOptionVariable(const CHAR16 *Name, const EFI_GUID *Guid, const HELD_LOAD_OPTION **Held) {
  if (Held == nullptr) return EFI_INVALID_PARAMETER;
  *Held = nullptr;
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (gSnapshot.Depth == 0) return EFI_UNSUPPORTED;
  EFI_STATUS Status = EFI_SUCCESS;
  SnapshotState State = ViewHeldLoadOption(Name, Guid, Held, &Status);
  if (State == SnapshotState::Unknown) {
    // One whole read fills the snapshot; the copy it hands back is not needed.
    VOID *Bytes = nullptr;
    UINTN Size = 0;
    Status = ReadVariableWhole(Name, Guid, &Bytes, &Size, nullptr);
    FreePool(Bytes);
    if (EFI_ERROR(Status)) return Status;
    State = ViewHeldLoadOption(Name, Guid, Held, &Status);
  }
  switch (State) {
    case SnapshotState::Absent:
      return EFI_NOT_FOUND;
    case SnapshotState::Present:
      return Status;
    case SnapshotState::Unknown:
      break;
  }
  return EFI_UNSUPPORTED;  // the copy could not be kept
}

EFI_STATUS PeekBootOption(UINT16 Number, const HELD_LOAD_OPTION **Held) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, Number, Name);
  return PeekLoadOptionVariable(Name, &gEfiGlobalVariableGuid, Held);
}

EFI_STATUS ReadVariableWhole(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Buffer, UINTN *Size,
                             UINT32 *Attributes) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;

  const UINT8 *Held = nullptr;
  UINTN HeldSize = 0;
  UINT32 HeldAttributes = 0;
  switch (LookupSnapshotVariable(Name, Guid, &Held, &HeldSize, &HeldAttributes)) {
    case SnapshotState::Absent:
      return EFI_NOT_FOUND;
    case SnapshotState::Present: {
      VOID *Copy = AllocateCopyPool(HeldSize, Held);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      *Buffer = Copy;
      *Size = HeldSize;
      if (Attributes != nullptr) *Attributes = HeldAttributes;
      return EFI_SUCCESS;
    }
    case SnapshotState::Unknown:
      break;
  }
  if (gRT == nullptr) return EFI_NOT_READY;

  UINTN Capacity = kFirstGuessSize;
  // Not zeroed: only the bytes the store reports are used.
  PoolBuffer Data(AllocatePool(Capacity), Capacity);
  if (!Data) return EFI_OUT_OF_RESOURCES;
  UINT32 StoredAttributes = 0;
  UINTN Got = Capacity;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, &StoredAttributes, &Got, Data.Data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // The store named the size it needs: one more read into a buffer of that size.
    if (Got <= Capacity) return EFI_BAD_BUFFER_SIZE;
    Capacity = Got;
    Data = PoolBuffer(AllocatePool(Capacity), Capacity);
    if (!Data) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable(Name, Guid, &StoredAttributes, &Got, Data.Data());
  }
  if (Status == EFI_NOT_FOUND) {
    RecordSnapshotVariable(Name, Guid, 0, 0, nullptr);
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) return Status;
  if (Got > Capacity) return EFI_BAD_BUFFER_SIZE;
  if (Got == 0) return EFI_NOT_FOUND;
  RecordSnapshotVariable(Name, Guid, StoredAttributes, Got, Data.Data());
  VOID *Out = AllocatePool(Got);
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Out, Data.Data(), Got);
  *Buffer = Out;
  *Size = Got;
  if (Attributes != nullptr) *Attributes = StoredAttributes;
  return EFI_SUCCESS;
}
