#include "bootorder/uefi_refresh.h"

#include "bootmanager/variable_snapshot.h"

#include "bootmanager/boot_descriptions.h"
#include "bootmanager/device_expansion.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/unfinished_pass.h"
#include "bootorder/device_options.h"
#include "bootorder/device_presence.h"
#include "bootorder/record_index.h"
#include "interfaces/boot_device_filter.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

namespace {

// A record of the working array whose Boot#### was deleted (or handed over) during the refresh. It
// stays in the array (its buffers are released with it) but no longer matches or is written:
// FindLoadOption compares the type, and WriteLoadOptionVariable refuses this one.
constexpr UINT32 kRetiredOptionType = LOAD_OPTION_TYPE_MAX;

// Key's path equals the start of Other's over Key's size (a malformed path equals nothing).
BOOLEAN PathEqualOverKey(const EFI_DEVICE_PATH_PROTOCOL *Key, const EFI_DEVICE_PATH_PROTOCOL *Other) {
  const UINTN KeySize = DevicePathSize(Key);
  const UINTN OtherSize = DevicePathSize(Other);
  return KeySize != 0 && OtherSize >= KeySize && CompareMem(Key, Other, KeySize) == 0;
}

BOOLEAN SameOptionalData(const BOOT_LOAD_OPTION &A, const BOOT_LOAD_OPTION &B) {
  if (A.OptionalDataSize != B.OptionalDataSize) return FALSE;
  return A.OptionalDataSize == 0 || CompareMem(A.OptionalData, B.OptionalData, A.OptionalDataSize) == 0;
}

BOOLEAN SameDescription(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return A == B;
  return StrCmp(A, B) == 0;
}

// ---- Working arrays -----------------------------------------------------------------------------

// An enumerated record that the refresh accounted for: its buffers are released and it matches
// nothing until CompactEnumerated takes it out.
constexpr UINT32 kDroppedRecordType = LOAD_OPTION_TYPE_MAX + 1;
// Enumerated records whose path ends in an end node of unusual length: the body index cannot cut
// their paths at node boundaries, so every search looks at them.
constexpr UINT64 kIrregularBodyKey = 0;

// The refresh's working arrays and their indexes. While the options are reconciled, an enumerated
// record that was accounted for is dropped in place, so that every slot keeps its number and the
// indexes stay valid; the search order of the live records is the order of the array, as it was
// when dropped records were cut out at once. Any index that could not be allocated is not Ready,
// and its searches walk the whole array.
struct RefreshState {
  BOOT_LOAD_OPTION *Enumerated = nullptr;
  UINTN EnumeratedCount = 0;  // slots, dropped records included, until CompactEnumerated
  BOOT_LOAD_OPTION *Existing = nullptr;
  UINTN ExistingCount = 0;
  RecordIndex EnumeratedByPath;     // exact path
  RecordIndex EnumeratedByContent;  // RecordContentKey
  RecordIndex EnumeratedByBody;     // path bytes in front of the end node
  RecordIndex ExistingByContent;
  RecordIndex ExistingByPath;
};

// The first slot below Count that passes Check: among the slots entered under Key when the index
// is Ready, among all slots otherwise. -1 when none does.
template <typename CheckFn>
INTN FirstCandidate(const RecordIndex &Index, UINT64 Key, UINTN Count, CheckFn Check) {
  if (!Index.Ready()) {
    for (UINTN i = 0; i < Count; ++i)
      if (Check(i)) return static_cast<INTN>(i);
    return -1;
  }
  for (UINT32 s = Index.First(Key); s != RecordIndex::NONE; s = Index.Next(s, Key))
    if (s < Count && Check(s)) return static_cast<INTN>(s);
  return -1;
}

VOID IndexPaths(RecordIndex &Index, const BOOT_LOAD_OPTION *Array, UINTN Count) {
  if (Count == 0 || !Index.Open(Count)) return;
  for (UINTN i = Count; i-- > 0;) {
    UINTN Size = 0;
    const UINT64 Key = RecordPathKey(Array[i].FilePath, &Size);
    if (Size != 0) Index.Insert(i, Key);
  }
}

VOID IndexContents(RecordIndex &Index, const BOOT_LOAD_OPTION *Array, UINTN Count) {
  if (Count == 0 || !Index.Open(Count)) return;
  for (UINTN i = Count; i-- > 0;) Index.Insert(i, RecordContentKey(Array[i]));
}

// Each path under the bytes in front of its end node. A path that is only an end node matches
// nothing and is left out.
VOID IndexBodies(RecordIndex &Index, const BOOT_LOAD_OPTION *Array, UINTN Count) {
  if (Count == 0 || !Index.Open(Count)) return;
  for (UINTN i = Count; i-- > 0;) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = Array[i].FilePath;
    if (Path == nullptr) continue;
    const UINTN Size = DevicePathSize(Path);
    if (Size == 0)
      Index.Insert(i, kIrregularBodyKey);
    else if (Size > END_DEVICE_PATH_LENGTH)
      Index.Insert(i, HashBytes(BYTE_HASH_START, Path, Size - END_DEVICE_PATH_LENGTH));
  }
}

// FindLoadOption (or FindLoadOptionWithAttributes) over an array indexed by content.
INTN FirstWithContent(const RecordIndex &Index, const BOOT_LOAD_OPTION &Key, const BOOT_LOAD_OPTION *Array,
                      UINTN Count, bool WithAttributes) {
  if (Array == nullptr) return -1;
  return FirstCandidate(Index, RecordContentKey(Key), Count, [&](UINTN i) {
    if (WithAttributes && Array[i].Attributes != Key.Attributes) return false;
    return FindLoadOption(&Key, &Array[i], 1) == 0;
  });
}

// Drops enumerated record Index (its buffers are released).
VOID DropEnumerated(RefreshState &S, UINTN Index) {
  if (Index >= S.EnumeratedCount) return;
  ReleaseLoadOption(&S.Enumerated[Index]);
  S.Enumerated[Index].OptionType = kDroppedRecordType;
  S.EnumeratedByPath.Remove(Index);
  S.EnumeratedByContent.Remove(Index);
  S.EnumeratedByBody.Remove(Index);
}

// Closes the gaps of dropped records, keeping the order of the others; the enumerated indexes go.
VOID CompactEnumerated(RefreshState &S) {
  S.EnumeratedByPath.Close();
  S.EnumeratedByContent.Close();
  S.EnumeratedByBody.Close();
  UINTN Kept = 0;
  for (UINTN i = 0; i < S.EnumeratedCount; ++i) {
    if (S.Enumerated[i].OptionType == kDroppedRecordType) continue;
    if (Kept != i) CopyMem(&S.Enumerated[Kept], &S.Enumerated[i], sizeof(BOOT_LOAD_OPTION));
    ++Kept;
  }
  if (Kept != S.EnumeratedCount) ZeroMem(&S.Enumerated[Kept], (S.EnumeratedCount - Kept) * sizeof(BOOT_LOAD_OPTION));
  S.EnumeratedCount = Kept;
}

// Replaces Existing[Index] by Record (which it takes over).
VOID ReplaceExisting(RefreshState &S, UINTN Index, BOOT_LOAD_OPTION *Record) {
  ReleaseLoadOption(&S.Existing[Index]);
  CopyMem(&S.Existing[Index], Record, sizeof(BOOT_LOAD_OPTION));
  ZeroMem(Record, sizeof(BOOT_LOAD_OPTION));
  S.ExistingByContent.Insert(Index, RecordContentKey(S.Existing[Index]));
}

VOID RetireRecord(BOOT_LOAD_OPTION *Record) { Record->OptionType = kRetiredOptionType; }

// A growing array of enumerated records.
class RecordList {
 public:
  RecordList() = default;
  RecordList(const RecordList &) = delete;
  RecordList &operator=(const RecordList &) = delete;
  ~RecordList() {
    if (Records_ != nullptr) ReleaseLoadOptionArray(Records_, Count_);
  }

  // Appends an enumerated record; FALSE (nothing added) when the pool is exhausted.
  BOOLEAN Append(const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Tag) {
    if (Count_ == Capacity_ && !Grow()) return FALSE;
    const BOOT_OPTION_TRAILER Trailer = {Tag, BOOT_OPTION_SIGNATURE};
    if (EFI_ERROR(InitializeLoadOption(&Records_[Count_], LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT,
                                       LOAD_OPTION_ACTIVE, Description, Path, AUTO_OPTION_MARKER,
                                       AUTO_OPTION_MARKER_SIZE, &Trailer))) {
      ReleaseLoadOption(&Records_[Count_]);
      return FALSE;
    }
    ++Count_;
    return TRUE;
  }

  BOOT_LOAD_OPTION *Release(UINTN *Count) {
    *Count = Count_;
    BOOT_LOAD_OPTION *R = Records_;
    if (Count_ == 0 && R != nullptr) {
      FreePool(R);
      R = nullptr;
    }
    Records_ = nullptr;
    Count_ = Capacity_ = 0;
    return R;
  }

 private:
  BOOLEAN Grow() {
    const UINTN NewCapacity = Capacity_ == 0 ? 8 : Capacity_ * 2;
    auto *Bigger = static_cast<BOOT_LOAD_OPTION *>(AllocateZeroPool(NewCapacity * sizeof(BOOT_LOAD_OPTION)));
    if (Bigger == nullptr) return FALSE;
    if (Records_ != nullptr) {
      CopyMem(Bigger, Records_, Count_ * sizeof(BOOT_LOAD_OPTION));
      FreePool(Records_);
    }
    Records_ = Bigger;
    Capacity_ = NewCapacity;
    return TRUE;
  }

  BOOT_LOAD_OPTION *Records_ = nullptr;
  UINTN Count_ = 0;
  UINTN Capacity_ = 0;
};

// Handles carrying Guid (pool array owned by the caller); null with 0 when there are none.
EFI_HANDLE *HandlesWith(const EFI_GUID &Guid, UINTN *Count) {
  EFI_HANDLE *Handles = nullptr;
  *Count = 0;
  const EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, Count, &Handles);
  if (EFI_ERROR(Status)) {
    // Devices not enumerated for want of pool are work the pass lost, not devices that are gone.
    if (Status == EFI_OUT_OF_RESOURCES) NoteFailedServiceAllocation();
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

// ---- Filter -------------------------------------------------------------------------------------

// TRUE unless an installed filter answers the device with success and "exclude".
BOOLEAN FilterIncludes(BOOT_DEVICE_FILTER_PROTOCOL *Filter, EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Filter == nullptr || Filter->FilterBootDevice == nullptr) return TRUE;
  BOOLEAN Include = TRUE;
  const EFI_STATUS Status = Filter->FilterBootDevice(Path, &Include);
  return EFI_ERROR(Status) || Include;
}

// ---- Controller names of network devices ----------------------------------------------------------

// The controller name (owned by the driver) of a load-file handle, or null.
const CHAR16 *NetworkControllerName(EFI_HANDLE LoadFileHandle) {
  EFI_HANDLE Controller = LocatePathOwner(LoadFileHandle, gEfiPciIoProtocolGuid);
  if (Controller == nullptr) return nullptr;
  EFI_HANDLE Driver = ControllerDriver(Controller, LoadFileHandle);
  if (Driver == nullptr) return nullptr;
  return DriverControllerName(Driver, Controller, LoadFileHandle);
}

// ---- Enumeration passes -------------------------------------------------------------------------

VOID EnumerateBlockDevices(RecordList &Records, BOOT_DEVICE_FILTER_PROTOCOL *Filter, BOOLEAN Removable) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(gEfiBlockIoProtocolGuid, &Count));
  for (UINTN i = 0; i < Count; ++i) {
    auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handles[i], gEfiBlockIoProtocolGuid);
    if (BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) continue;
    if ((BlockIo->Media->RemovableMedia != 0) != (Removable != 0)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr) continue;
    PoolPtr<CHAR16> Description(GetBootDescription(Handles[i]));
    if (!Description) continue;
    if (!FilterIncludes(Filter, Path)) continue;
    const UINT8 Class = Removable ? DEVICE_CLASS_REMOVABLE_BLOCK : DEVICE_CLASS_FIXED_BLOCK;
    Records.Append(Description.Get(), Path, MakeEnumerationTag(Class));
  }
}

VOID EnumerateNonBlockFileSystems(RecordList &Records, BOOT_DEVICE_FILTER_PROTOCOL *Filter) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(gEfiSimpleFileSystemProtocolGuid, &Count));
  for (UINTN i = 0; i < Count; ++i) {
    if (HandleInterface<VOID>(Handles[i], gEfiBlockIoProtocolGuid) != nullptr) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr || !FilterIncludes(Filter, Path)) continue;
    CHAR16 Description[ENUMERATED_DESCRIPTION_MAX_CHARS];
    UnicodeSPrint(Description, ENUMERATED_DESCRIPTION_MAX_CHARS, u"%s", NON_BLOCK_BOOT_DEVICE_DESCRIPTION);
    Records.Append(Description, Path, 0);
  }
}

VOID EnumerateLoadFileDevices(RecordList &Records, BOOT_DEVICE_FILTER_PROTOCOL *Filter) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(gEfiLoadFileProtocolGuid, &Count));
  for (UINTN i = 0; i < Count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr || !FilterIncludes(Filter, Path)) continue;
    PoolPtr<CHAR16> Kind(DescribeByPathKind(Handles[i]));
    if (!Kind) continue;
    CHAR16 Description[ENUMERATED_DESCRIPTION_MAX_CHARS];
    // The controller name comes from another driver: never read more of it than fits.
    if (const CHAR16 *Name = NetworkControllerName(Handles[i]))
      UnicodeSPrint(Description, ENUMERATED_DESCRIPTION_MAX_CHARS, u"%s - %.99s", Kind.Get(), Name);
    else
      UnicodeSPrint(Description, ENUMERATED_DESCRIPTION_MAX_CHARS, u"%s", Kind.Get());
    Records.Append(Description, Path, 0);
  }
}

BOOLEAN NetworkOptionsEnabled() {
  ZQ_BOOT_OPTIONS Options;
  return !EFI_ERROR(ReadBootOptions(&Options)) && Options.NetworkBoot == 1;
}

// ---- Pieces of the reconciliation of one option -----------------------------------------------

// Index of the first enumerated record with Description and a path equal to Path over Path's size.
INTN FindByDescriptionAndPath(const RefreshState &S, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return FirstCandidate(S.EnumeratedByPath, RecordPathKey(Path, nullptr), S.EnumeratedCount, [&](UINTN i) {
    return SameDescription(S.Enumerated[i].Description, Description) && PathEqualOverKey(Path, S.Enumerated[i].FilePath);
  });
}

// TRUE when the short-form path of X still leads to an image; *Expanded is the expansion (or null).
BOOLEAN ShortFormStillBoots(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  *Expanded = ExpandHardDrivePath(Path);
  if (*Expanded == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Trial = DuplicateDevicePath(*Expanded);
  if (Trial == nullptr) return FALSE;
  UINTN Size = 0;
  VOID *Image = ResolveLoadOptionFile(&Trial, &Size);
  FreePool(Trial);
  if (Image == nullptr) return FALSE;
  FreePool(Image);
  return TRUE;
}

// The short-form option Existing[Index] no longer boots: restore it from a backup that an enumerated
// device accounts for, or take it out entirely.
VOID RetireShortFormOption(RefreshState &S, UINTN Index) {
  BOOT_LOAD_OPTION &X = S.Existing[Index];
  const UINT16 Number = static_cast<UINT16>(X.OptionNumber);
  BOOT_LOAD_OPTION Backup;
  ZeroMem(&Backup, sizeof Backup);
  if (!EFI_ERROR(ReadOptionBackup(Number, &Backup))) {
    const INTN Match =
        (Backup.Tag & TAG_VALID) == 0 ? FindByDescriptionAndPath(S, Backup.Description, Backup.FilePath) : -1;
    ReleaseLoadOption(&Backup);
    if (Match >= 0) {
      DropEnumerated(S, static_cast<UINTN>(Match));
      RestoreOptionFromBackup(Number);
      BOOT_LOAD_OPTION Reread;
      ZeroMem(&Reread, sizeof Reread);
      if (!EFI_ERROR(LoadOptionByNumber(Number, &Reread)))
        ReplaceExisting(S, Index, &Reread);
      else
        RetireRecord(&X);
      return;
    }
  }
  RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
  DeleteBootOptionVariable(Number);
  DeleteOptionBackup(Number);
  RetireRecord(&X);
}

// TRUE when Existing holds a platform automatic option whose path is exactly Path: the device
// already has its automatic option, a second one would only stand beside it.
bool PlatformOptionCovers(const RefreshState &S, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  const UINT64 Key = RecordPathKey(Path, &Size);
  if (Size == 0) return false;
  return FirstCandidate(S.ExistingByPath, Key, S.ExistingCount, [&](UINTN i) {
           const BOOT_LOAD_OPTION &X = S.Existing[i];
           if (X.OptionType != LOAD_OPTION_TYPE_BOOT || X.FilePath == nullptr) return false;
           if (DevicePathSizeBounded(X.FilePath, DEVICE_PATH_MAX_SIZE) != Size || CompareMem(X.FilePath, Path, Size) != 0)
             return false;
           return IsPlatformAutomaticOption(&X) != FALSE;
         }) >= 0;
}

// RestoreOrphanedAdoptions over records indexed by exact path.
VOID RestoreOrphans(const BOOT_LOAD_OPTION *Enumerated, UINTN EnumeratedCount, const RecordIndex &ByPath) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Data, &Size))) return;
  PoolBuffer Order(Data, Size);
  const UINTN Entries = Order.Size() / sizeof(UINT16);
  for (UINTN i = 0; i < Entries; ++i) {
    const UINT16 Number = ReadUnaligned16(Order.Data() + i * sizeof(UINT16));
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof Option);
    if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) continue;
    const BOOLEAN Adopted = (Option.Tag & TAG_VALID) != 0 && (Option.Tag & TAG_DEVICE_OPTION) == 0;
    BOOLEAN Orphaned = FALSE;
    if (Adopted && !IsBbsDevicePath(Option.FilePath)) {
      // An option the refresh made carries the device's description, which follows the device: a
      // different one at the same path is another device. An option a device took over carries its
      // user's description, never the device's: its path alone says whether the device is there
      // (compared by description, every take-over would be undone by the next full boot).
      const BOOLEAN OwnDescription = !IsAutoOptionMarker(Option.OptionalData, Option.OptionalDataSize);
      Orphaned = FirstCandidate(ByPath, RecordPathKey(Option.FilePath, nullptr), EnumeratedCount, [&](UINTN k) {
                   const BOOT_LOAD_OPTION &E = Enumerated[k];
                   return E.OptionType == Option.OptionType &&
                          (OwnDescription || SameDescription(E.Description, Option.Description)) &&
                          PathEqualOverKey(Option.FilePath, E.FilePath);
                 }) < 0;
    }
    const BOOLEAN Active = (Option.Attributes & LOAD_OPTION_ACTIVE) != 0;
    ReleaseLoadOption(&Option);
    if (!Orphaned) continue;
    if (!Active)
      RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
    else
      RestoreOptionFromBackup(Number);
  }
}

// Ends Path (a well-formed copy) in front of its first file-path node, when it has one.
VOID CutAtFirstFileNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (DevicePathNode N(Path, DEVICE_PATH_MAX_SIZE); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (N.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) && N.Raw() != Path) {
      SetEndNode(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(N.Raw()));
      return;
    }
  }
}

// The first enumerated record whose path differs from Path and matches it (DevicePathMatches:
// the record's nodes a run of Path's nodes, with the PCI nodes agreeing). A record's path can
// only match from a node boundary of Path over whole nodes, so each run of whole nodes of Path is
// looked up in the body index; records with an end node of unusual length are always looked at.
INTN FindServingRecord(const RefreshState &S, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  auto Serves = [&](UINTN k) {
    const EFI_DEVICE_PATH_PROTOCOL *EPath = S.Enumerated[k].FilePath;
    return CompareDevicePath(EPath, Path) != 0 && DevicePathMatches(EPath, Path);
  };
  const UINTN Size = DevicePathSize(Path);
  if (!S.EnumeratedByBody.Ready() || Size == 0) {
    for (UINTN k = 0; k < S.EnumeratedCount; ++k)
      if (Serves(k)) return static_cast<INTN>(k);
    return -1;
  }
  UINTN Best = S.EnumeratedCount;
  auto Consider = [&](UINT64 Key) {
    for (UINT32 k = S.EnumeratedByBody.First(Key); k != RecordIndex::NONE && k < Best; k = S.EnumeratedByBody.Next(k, Key)) {
      if (Serves(k)) {
        Best = k;
        return;
      }
    }
  };
  Consider(kIrregularBodyKey);
  for (DevicePathNode Start(Path, Size - END_DEVICE_PATH_LENGTH); Start.IsValid(); Start = Start.Next()) {
    UINT64 Key = BYTE_HASH_START;
    for (DevicePathNode N = Start; N.IsValid(); N = N.Next()) {
      Key = HashBytes(Key, N.Raw(), N.Length());
      Consider(Key);
    }
  }
  return Best < S.EnumeratedCount ? static_cast<INTN>(Best) : -1;
}

// Brings one automatically created option Existing[Index] in line with the enumeration: a short-form
// hard-drive option whose disk yields no image is restored from its backup or deleted; an option
// that an enumerated device now serves under another path takes over (or hands over) the number of
// the matching stored option, keeping a backup. Enumerated records that were accounted for are
// dropped. TRUE when the option was handled here.
BOOLEAN ReconcileAutoOption(RefreshState &S, UINTN Index) {
  if (S.Existing == nullptr || Index >= S.ExistingCount) return FALSE;
  BOOT_LOAD_OPTION &X = S.Existing[Index];
  if (X.OptionNumber >= LOAD_OPTION_NUMBER_NONE) return FALSE;
  const UINT16 Number = static_cast<UINT16>(X.OptionNumber);
  if (EFI_ERROR(LoadOptionByNumber(Number, nullptr))) return FALSE;

  // 1. A short-form hard-drive path works on its expansion, or the option retires.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path;
  if (IsShortFormHardDrivePath(X.FilePath)) {
    EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
    const BOOLEAN Boots = ShortFormStillBoots(X.FilePath, &Expanded);
    Path.Reset(Expanded);
    if (!Boots) {
      // An expansion or a file read that ran out of pool says nothing about the option: it stays.
      if (TrackedPassLostWork()) return TRUE;
      RetireShortFormOption(S, Index);
      return TRUE;
    }
  } else {
    Path.Reset(DuplicateDevicePath(X.FilePath));
  }
  if (!Path || S.Enumerated == nullptr) return FALSE;

  // 2. An enumerated device that serves the option under another path, with the option present.
  // An option that names a file (an operating system's loader, the default file of an ESP) is
  // present when the device in front of its file nodes is: no handle ever carries the file's path.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> DevicePart(DuplicateDevicePath(Path.Get()));
  if (!DevicePart) return FALSE;
  CutAtFirstFileNode(DevicePart.Get());
  BOOT_LOAD_OPTION Probe;
  CopyMem(&Probe, &X, sizeof Probe);
  Probe.FilePath = DevicePart.Get();
  BOOLEAN Present = FALSE;
  IsOptionPresent(&Probe, &Present);
  if (!Present) return FALSE;
  const INTN Found = FindServingRecord(S, Path.Get());
  if (Found < 0) return FALSE;
  const UINTN E = static_cast<UINTN>(Found);
  BOOT_LOAD_OPTION *Enumerated = S.Enumerated;

  // 3. Hand the number over between the option and the stored option of that device.
  const INTN H = FirstWithContent(S.ExistingByContent, Enumerated[E], S.Existing, S.ExistingCount, false);
  BOOT_LOAD_OPTION Reread;
  ZeroMem(&Reread, sizeof Reread);
  const BOOLEAN Reloaded = !EFI_ERROR(LoadOptionByNumber(Number, &Reread));
  if (H < 0) {
    if ((X.Tag & TAG_HAS_BACKUP) != 0) {
      DropEnumerated(S, E);
    } else if (Reloaded && !EFI_ERROR(WriteOptionToBackup(&Enumerated[E], Number))) {
      // The device has no stored option yet. Left alone, one would be created now and handed over
      // into this option in the next full boot (its record becoming this option's backup). Both
      // happen here instead, so that the machine settles in the boot that first sees the device:
      // the backup holds the device's record, and the option keeps its number and content.
      // A device run of this pass would give the option the backup's tag (its adoption pass
      // restores and backs up again an entry with a backup): that tag is written now, once.
      Reread.Tag = DeviceRunWillVisitOptions() ? (Enumerated[E].Tag | TAG_HAS_BACKUP) : (Reread.Tag | TAG_HAS_BACKUP);
      Reread.OptionNumber = Number;
      if (!EFI_ERROR(WriteLoadOptionVariable(&Reread))) ReplaceExisting(S, Index, &Reread);
      DropEnumerated(S, E);
    }
    ReleaseLoadOption(&Reread);
    return TRUE;
  }
  if (Reloaded) {
    BOOT_LOAD_OPTION &Owner = S.Existing[H];
    const UINT16 OwnerNumber = static_cast<UINT16>(Owner.OptionNumber);
    if ((Owner.Tag & TAG_VALID) != 0) {
      // The device's own (adopted) option keeps its number and takes the option's content.
      Reread.Tag = Owner.Tag | TAG_HAS_BACKUP;
      RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
      DeleteBootOptionVariable(Number);
      CopyOptionToBackup(OwnerNumber, OwnerNumber);
      Reread.OptionNumber = OwnerNumber;
      WriteLoadOptionVariable(&Reread);
      if (static_cast<UINTN>(H) != Index) RetireRecord(&X);
      ReplaceExisting(S, static_cast<UINTN>(H), &Reread);
    } else {
      // The option keeps its number; the device's stored option is saved as its backup.
      Reread.Tag |= TAG_HAS_BACKUP;
      CopyOptionToBackup(OwnerNumber, Number);
      RemoveOptionFromOrder(OwnerNumber, LOAD_OPTION_TYPE_BOOT);
      DeleteBootOptionVariable(OwnerNumber);
      Reread.OptionNumber = Number;
      WriteLoadOptionVariable(&Reread);
      if (static_cast<UINTN>(H) != Index) RetireRecord(&Owner);
      ReplaceExisting(S, Index, &Reread);
    }
  }
  ReleaseLoadOption(&Reread);
  DropEnumerated(S, E);
  return TRUE;
}

// TRUE when an enumerated record carries exactly this path (same size and bytes).
bool PathWasEnumerated(const RefreshState &S, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  const UINT64 Key = RecordPathKey(Path, &Size);
  if (Size == 0) return false;
  return FirstCandidate(S.EnumeratedByPath, Key, S.EnumeratedCount, [&](UINTN k) {
           return DevicePathSizeBounded(S.Enumerated[k].FilePath, DEVICE_PATH_MAX_SIZE) == Size &&
                  CompareMem(S.Enumerated[k].FilePath, Path, Size) == 0;
         }) >= 0;
}

}  // namespace

// ---- Public operations ------------------------------------------------------------------------------

BOOLEAN IsPlatformAutomaticOption(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->OptionType != LOAD_OPTION_TYPE_BOOT || Option->OptionNumber >= LOAD_OPTION_NUMBER_NONE)
    return FALSE;
  if (!IsAutoOptionMarker(Option->OptionalData, Option->OptionalDataSize)) return FALSE;
  // The record does not say whether the variable had a trailer: the stored bytes do.
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, static_cast<UINT16>(Option->OptionNumber), Name);
  // The pass's snapshot answers without a copy (this is asked of every option for every device).
  const UINT8 *Bytes = nullptr;
  UINTN Size = 0;
  PoolBuffer Stored;
  if (LookupSnapshotVariable(Name, &gEfiGlobalVariableGuid, &Bytes, &Size, nullptr) != SnapshotState::Present) {
    VOID *Data = nullptr;
    if (EFI_ERROR(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Data, &Size))) return FALSE;
    Stored = PoolBuffer(Data, Size);
    Bytes = Stored.Data();
  }
  if (Size < AUTO_OPTION_MARKER_SIZE) return FALSE;
  const UINT8 *End = Bytes + Size;
  // Without a trailer the variable ends with the marker itself.
  return CompareMem(End - AUTO_OPTION_MARKER_SIZE, AUTO_OPTION_MARKER, AUTO_OPTION_MARKER_SIZE) == 0 ? TRUE : FALSE;
}

BOOT_LOAD_OPTION *EnumerateUefiOptions(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  auto *Filter = LocateProtocolInterface<BOOT_DEVICE_FILTER_PROTOCOL>(gBootDeviceFilterProtocolGuid);
  RecordList Records;
  EnumerateBlockDevices(Records, Filter, TRUE);
  EnumerateBlockDevices(Records, Filter, FALSE);
  EnumerateNonBlockFileSystems(Records, Filter);
  if (NetworkOptionsEnabled()) EnumerateLoadFileDevices(Records, Filter);
  return Records.Release(Count);
}

VOID RestoreOrphanedAdoptions(const BOOT_LOAD_OPTION *Enumerated, UINTN EnumeratedCount) {
  RecordIndex ByPath;
  IndexPaths(ByPath, Enumerated, EnumeratedCount);
  RestoreOrphans(Enumerated, EnumeratedCount, ByPath);
}

VOID RefreshUefiOptions() {
  // Only a full boot that someone demanded (the marker) re-enumerates; the stored options stay
  // otherwise.
  if (!IsProtocolInstalled(gFullBootMarkerProtocolGuid)) return;

  RefreshState S;
  S.Enumerated = EnumerateUefiOptions(&S.EnumeratedCount);
  IndexPaths(S.EnumeratedByPath, S.Enumerated, S.EnumeratedCount);
  RestoreOrphans(S.Enumerated, S.EnumeratedCount, S.EnumeratedByPath);
  S.Existing = CollectBootOptions(&S.ExistingCount);
  IndexContents(S.EnumeratedByContent, S.Enumerated, S.EnumeratedCount);
  IndexBodies(S.EnumeratedByBody, S.Enumerated, S.EnumeratedCount);
  IndexContents(S.ExistingByContent, S.Existing, S.ExistingCount);
  BOOT_LOAD_OPTION *const Existing = S.Existing;
  const UINTN ExistingCount = S.ExistingCount;

  // Automatically created options whose device is gone leave BootOrder (the variable stays). An
  // option whose exact path was enumerated again has not lost its device, whatever its
  // description says (firmware and operating systems name the same disk differently): it stays
  // listed where it was put.
  for (UINTN i = 0; i < ExistingCount; ++i) {
    BOOT_LOAD_OPTION &X = Existing[i];
    if (X.OptionType != LOAD_OPTION_TYPE_BOOT || IsBbsDevicePath(X.FilePath) || IsProtectedDescription(&X)) continue;
    if (!IsShortFormHardDrivePath(X.FilePath) && !IsAutoOptionMarker(X.OptionalData, X.OptionalDataSize)) continue;
    // The platform's boot manager keeps its own automatic options in line with the devices itself.
    if (IsPlatformAutomaticOption(&X)) continue;
    if (ReconcileAutoOption(S, i)) continue;
    if (FirstWithContent(S.EnumeratedByContent, X, S.Enumerated, S.EnumeratedCount, true) >= 0) continue;
    if ((X.Tag & TAG_VALID) != 0) continue;
    if (PathWasEnumerated(S, X.FilePath)) continue;
    // An enumeration that lost devices to a failed allocation cannot tell that a device is gone.
    if (TrackedPassLostWork()) continue;
    RemoveOptionFromOrder(static_cast<UINTN>(X.OptionNumber), LOAD_OPTION_TYPE_BOOT);
  }
  CompactEnumerated(S);
  BOOT_LOAD_OPTION *const Enumerated = S.Enumerated;
  const UINTN EnumeratedCount = S.EnumeratedCount;
  IndexPaths(S.ExistingByPath, Existing, ExistingCount);

  for (UINTN i = 0; i < ExistingCount; ++i)
    if ((Existing[i].Tag & TAG_VALID) != 0) Existing[i].Attributes = LOAD_OPTION_ACTIVE;

  // Adopted options follow the description of the device they were adopted for: the options at
  // the exact path of each enumerated record, in the order of the array.
  for (UINTN k = 0; k < EnumeratedCount; ++k) {
    const BOOT_LOAD_OPTION &E = Enumerated[k];
    UINTN Size = 0;
    const UINT64 Key = RecordPathKey(E.FilePath, &Size);
    if (Size == 0) continue;  // equal over its size to no path
    FirstCandidate(S.ExistingByPath, Key, ExistingCount, [&](UINTN i) {
      BOOT_LOAD_OPTION &X = Existing[i];
      // The tag tests are cheap and rule out most pairs; the protected-description test walks a table.
      if ((X.Tag & TAG_VALID) == 0 || (X.Tag & TAG_DEVICE_OPTION) != 0) return false;
      if (IsProtectedDescription(&X)) return false;
      if (GetTagDeviceClass(X.Tag) != GetTagDeviceClass(E.Tag) || X.OptionType != E.OptionType) return false;
      if (!PathEqualOverKey(E.FilePath, X.FilePath) || !SameOptionalData(E, X) || X.Attributes != E.Attributes)
        return false;
      if (SameDescription(X.Description, E.Description)) return false;
      CHAR16 *Copy = StrDup(E.Description);
      if (Copy == nullptr) return false;
      FreePool(X.Description);
      X.Description = Copy;
      S.ExistingByContent.Insert(i, RecordContentKey(X));
      WriteLoadOptionVariable(&X);
      return false;  // every option at the path
    });
  }

  // New devices get options at the end of BootOrder, unless the platform's boot manager keeps an
  // automatic option for the device already.
  for (UINTN k = 0; k < EnumeratedCount; ++k) {
    if (FirstWithContent(S.ExistingByContent, Enumerated[k], Existing, ExistingCount, true) >= 0) continue;
    if (PlatformOptionCovers(S, Enumerated[k].FilePath)) continue;
    AddLoadOptionVariable(&Enumerated[k], LOAD_OPTION_POSITION_LAST);
  }

  S.ExistingByContent.Close();
  S.ExistingByPath.Close();
  if (Enumerated != nullptr) ReleaseLoadOptionArray(Enumerated, EnumeratedCount);
  if (Existing != nullptr) ReleaseLoadOptionArray(Existing, ExistingCount);
  RefreshLegacyOptions();
}
