/*
 * Keeps the working state for UEFI and legacy boot devices and answers questions about boot
 * options from their device paths, BBS data and the handles present. Each kind has one
 * DEVICE_KIND_STATE with existing options, present devices and a list of tracked device copies;
 * GetDeviceKindState prepares it on first use, so other code should reach it that way. Inventory
 * lists are read through BootDeviceWalker, and a device to be kept goes through CopyBootDevice and
 * then AppendTrackedDevice. The label functions number present devices per call, but NumberLabel
 * uses counters that last until ResetLabelCounters.
 */
#include "bootorder/device_categories.h"

#include "bootorder/sequencer_state.h"

#include "bootmanager/device_expansion.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

namespace {

// Module state: plain data, zero-initialised with the image.
DEVICE_KIND_STATE gKindState[DEVICE_KIND_COUNT];
// Entry i counts the labels given out for NUMBERED_LABELS[i]; starting from zero makes the first
// suffix ":1".
UINT32 gLabelCounters[NUMBERED_LABEL_COUNT];

// Guards the index into gKindState.
bool IsValidKind(DEVICE_KIND Kind) { return Kind < DEVICE_KIND_COUNT; }

// ---- Device-path walking ------------------------------------------------------------------

// The last node before the end node, or an invalid node when the path is malformed or not
// terminated within MaxSize.
DevicePathNode LastNodeBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  // Last is still invalid if the first node is already the end node, so an empty path yields an
  // invalid node, just as a malformed one does.
  DevicePathNode Last;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    if (N.IsEnd()) return Last;
    Last = N;
  }
  return DevicePathNode();
}

// Depends on Is() being false for the invalid node that LastNodeBeforeEnd returns for empty or
// malformed paths.
bool EndsWithNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType) {
  DevicePathNode Last = LastNodeBeforeEnd(Path, MaxSize);
  return Last.Is(Type, SubType);
}

// The IPv4 node must be the very last one. A path ending in MAC, IPv4 qualifies, while MAC, IPv4,
// URI does not.
bool EndsWithIpv4(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return EndsWithNode(Path, DEVICE_PATH_WALK_LIMIT, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
}
bool EndsWithIpv6(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return EndsWithNode(Path, DEVICE_PATH_WALK_LIMIT, MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
}

// ---- Strings ----------------------------------------------------------------------------------

// Pool copy of an outside string, read for at most MaxChars characters (a longer one is cut).
CHAR16 *BoundedStrDup(const CHAR16 *S, UINTN MaxChars) {
  if (S == nullptr) return nullptr;
  // StrnLen stops at MaxChars, so an unterminated source is not read beyond that; the copy is
  // terminated separately.
  const UINTN Length = StrnLen(S, MaxChars);
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, S, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

// Writes ":" and Value in decimal at Out (room for 12 characters with the NUL); returns the
// characters written without the NUL.
UINTN FormatColonNumber(CHAR16 *Out, UINT32 Value) {
  CHAR16 Digits[10];
  UINTN Count = 0;
  // The loop body runs before the test so that 0 still produces a digit, giving ":0".
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  UINTN At = 0;
  Out[At++] = u':';
  while (Count > 0) Out[At++] = Digits[--Count];
  Out[At] = 0;
  return At;
}

// New pool string Name + ":" + Number.
CHAR16 *NumberedCopy(const CHAR16 *Name, UINT32 Number) {
  CHAR16 Suffix[12];
  const UINTN SuffixChars = FormatColonNumber(Suffix, Number);
  const UINTN Length = StrLen(Name);
  // For "CDROM:USB" and number 12 this is 9 + 3 + 1 = 13 characters. The caller owns the result.
  CHAR16 *Out = static_cast<CHAR16 *>(AllocatePool((Length + SuffixChars + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return nullptr;
  CopyMem(Out, Name, Length * sizeof(CHAR16));
  CopyMem(Out + Length, Suffix, (SuffixChars + 1) * sizeof(CHAR16));
  return Out;
}

// ---- Tracked list primitives --------------------------------------------------------------------

VOID InitTrackedHead(LIST_ENTRY *Head) {
  // An empty list is a head that points to itself, which lets AppendTrackedDevice link the first
  // entry without a special case. A null ForwardLink therefore means the head was not yet set up.
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

// Path bytes of one present entry's option, for the identical-path reordering.
struct OPTION_PATH {
  EFI_DEVICE_PATH_PROTOCOL *Path;  // pool, owned
  UINTN Size;
};

// Loads the file path of each entry's option (null where the option cannot be read).
bool LoadOptionPaths(const PRESENT_DEVICE *Present, UINTN Count, OPTION_PATH *Paths) {
  for (UINTN i = 0; i < Count; ++i) {
    Paths[i].Path = nullptr;
    Paths[i].Size = 0;
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof(Option));
    // An unreadable option does not stop the loading; its null path just keeps the entry out of
    // the reordering.
    if (EFI_ERROR(LoadOptionByNumber(Present[i].OptionNumber, &Option))) continue;
    Paths[i].Size = DevicePathSize(Option.FilePath);
    Paths[i].Path = Option.FilePath;
    // Without this, ReleaseLoadOption would free the path that Paths[i] now holds.
    Option.FilePath = nullptr;  // kept
    ReleaseLoadOption(&Option);
    // A path without a measurable size is dropped here, leaving a null Path as the one sign that
    // there is nothing to compare.
    if (Paths[i].Size == 0) {
      FreePool(Paths[i].Path);
      Paths[i].Path = nullptr;
    }
  }
  return true;
}

// Two null paths do not count as the same, so unreadable options are not reordered against each
// other.
bool SamePath(const OPTION_PATH &A, const OPTION_PATH &B) {
  return A.Path != nullptr && B.Path != nullptr && A.Size == B.Size && CompareMem(A.Path, B.Path, A.Size) == 0;
}

// Plain member copies: the pointers inside change places with their entries, and nothing is
// duplicated or freed.
template <typename T>
VOID Swap(T &A, T &B) {
  T Tmp = A;
  A = B;
  B = Tmp;
}

// For each position i and each later j: options with identical file paths put the higher option
// number first.
bool ReorderIdenticalPaths(PRESENT_DEVICE *Present, UINTN Count) {
  PoolPtr<OPTION_PATH> Paths(static_cast<OPTION_PATH *>(AllocateZeroPool(Count * sizeof(OPTION_PATH))));
  if (!Paths) return false;
  LoadOptionPaths(Present, Count, Paths.Get());
  // Entries with other paths keep their positions: path A option 2, path B option 3, path A option
  // 9 becomes A 9, B 3, A 2.
  for (UINTN i = 0; i < Count; ++i) {
    for (UINTN j = i + 1; j < Count; ++j) {
      if (SamePath(Paths[i], Paths[j]) && Present[i].OptionNumber < Present[j].OptionNumber) {
        Swap(Present[i], Present[j]);
        Swap(Paths[i], Paths[j]);
      }
    }
  }
  // The paths are separate pool blocks that PoolPtr does not know about; it releases just the
  // array.
  for (UINTN i = 0; i < Count; ++i) FreePool(Paths[i].Path);
  return true;
}

UINT16 SlotOf(const PRESENT_DEVICE &Entry) { return Entry.Device != nullptr ? Entry.Device->Slot : 0; }

// Peripheral device type from the SCSI inquiry data of the disk behind a handle; 0xFF when the
// handle has no disk info or the inquiry fails.
UINT8 InquiryPeripheralType(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, reinterpret_cast<VOID **>(&DiskInfo))) ||
      DiskInfo == nullptr || DiskInfo->Inquiry == nullptr) {
    return 0xFF;
  }
  UINT8 Inquiry[96];
  ZeroMem(Inquiry, sizeof(Inquiry));
  // Size goes in as the buffer capacity and comes back as the length delivered, so a success with
  // zero bytes is treated as a failure. Byte 0 is all that is used.
  UINT32 Size = sizeof(Inquiry);
  if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry, &Size)) || Size == 0) return 0xFF;
  return static_cast<UINT8>(Inquiry[0] & 0x1F);
}

// The handle whose path equals Path exactly (end node aside) among the handles with Protocol.
bool LocateExactHandle(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  // LocateDevicePath needs a writable pointer and moves it past the part it matched; the path
  // itself is not changed.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&Protocol, &Remaining, &Found)) || Found == nullptr) return false;
  // LocateDevicePath also succeeds on a partial match. If just the whole disk has a handle, a
  // partition path leaves its partition node over and is rejected here. Handle is written on
  // success alone.
  if (Remaining == nullptr || !DevicePathNode(Remaining, DEVICE_PATH_WALK_LIMIT).IsEnd()) return false;
  *Handle = Found;
  return true;
}

}  // namespace

// ---- Inventory reader -----------------------------------------------------------------------

PLATFORM_SERVICES_PROTOCOL *LocatePlatformServices() { return PassPlatformServices(); }

// The returned head belongs to the platform services, so callers walk the list but do not free it.
// Missing services or an unknown kind give null, which the walker treats as an empty list.
LIST_ENTRY *GetInventoryList(const PLATFORM_SERVICES_PROTOCOL *Services, DEVICE_KIND Kind) {
  if (Services == nullptr) return nullptr;
  if (Kind == DEVICE_KIND_UEFI) return Services->UefiDeviceList;
  if (Kind == DEVICE_KIND_LEGACY) return Services->LegacyDeviceList;
  return nullptr;
}

BOOLEAN InventoryListIsEmpty(const LIST_ENTRY *Head) {
  BootDeviceWalker Walk(Head);
  return Walk.Next() == nullptr ? TRUE : FALSE;
}

BOOT_DEVICE *BootDeviceWalker::Next() {
  // The count limit ends the walk on a damaged list that loops without coming back to the head,
  // and a null link ends it as well.
  if (Head_ == nullptr || Next_ == nullptr || Next_ == Head_ || Seen_ >= INVENTORY_WALK_LIMIT) return nullptr;
  LIST_ENTRY *Current = Next_;
  // The link is read before the device is returned, so the caller may unlink and free that device
  // and go on walking.
  Next_ = Current->ForwardLink;
  ++Seen_;
  // The cast requires Link to be the first member of BOOT_DEVICE.
  return reinterpret_cast<BOOT_DEVICE *>(Current);
}

// ---- Working arrays ---------------------------------------------------------------------------

DEVICE_KIND_STATE *GetDeviceKindState(DEVICE_KIND Kind) {
  if (!IsValidKind(Kind)) return nullptr;
  DEVICE_KIND_STATE *State = &gKindState[Kind];
  // The state starts zeroed, so a null link marks the first use. The head cannot be prepared
  // statically as zeros, because it has to contain its own address.
  if (State->Tracked.ForwardLink == nullptr) InitTrackedHead(&State->Tracked);
  return State;
}

// A state that was never sized has capacity 0 and still reports the minimum.
UINTN PresentCapacity(const DEVICE_KIND_STATE *State) {
  if (State == nullptr || State->Capacity < DEVICE_ARRAY_MIN_CAPACITY) return DEVICE_ARRAY_MIN_CAPACITY;
  return State->Capacity;
}

// Records a size without allocating anything, and the size does not shrink. Once PresentCapacity
// gives 40, counts of 25 and 10 leave it at 40, while 30 and 15 raise it to 45.
UINTN UpdatePresentCapacity(DEVICE_KIND_STATE *State, UINTN ExistingCount, UINTN TrackedCount) {
  if (State == nullptr) return DEVICE_ARRAY_MIN_CAPACITY;
  UINTN Wanted = ExistingCount + TrackedCount;
  if (Wanted < ExistingCount) Wanted = MAX_UINTN;  // cannot happen with real counts; stays monotonic
  const UINTN Previous = PresentCapacity(State);
  State->Capacity = Wanted > Previous ? Wanted : Previous;
  return State->Capacity;
}

VOID ReleaseExistingOptions(DEVICE_KIND_STATE *State) {
  if (State == nullptr) return;
  // Description and FilePath are owned by each element and must be freed before the array.
  // ExistingCount therefore has to cover exactly the filled elements.
  if (State->Existing != nullptr) {
    for (UINTN i = 0; i < State->ExistingCount; ++i) {
      FreePool(State->Existing[i].Description);
      FreePool(State->Existing[i].FilePath);
    }
    FreePool(State->Existing);
  }
  // Clearing the pointer and count makes a second release harmless. Capacity is kept for the next
  // allocation.
  State->Existing = nullptr;
  State->ExistingCount = 0;
}

VOID ReleasePresentDevices(DEVICE_KIND_STATE *State) {
  if (State == nullptr) return;
  if (State->Present != nullptr) {
    // The category names are owned by the array, but the Device pointers are borrowed and are left
    // alone.
    for (UINTN i = 0; i < State->PresentCount; ++i) FreePool(State->Present[i].CategoryName);
    FreePool(State->Present);
  }
  State->Present = nullptr;
  State->PresentCount = 0;
}

LIST_ENTRY *TrackedDevices(DEVICE_KIND Kind) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  return State != nullptr ? &State->Tracked : nullptr;
}

BOOT_DEVICE *CopyBootDevice(const BOOT_DEVICE *Device) {
  if (Device == nullptr) return nullptr;
  // This is a byte copy, so any pointer inside the device still refers to the same data as the
  // source.
  BOOT_DEVICE *Copy = static_cast<BOOT_DEVICE *>(AllocateCopyPool(sizeof(BOOT_DEVICE), Device));
  if (Copy != nullptr) {
    // The copied links still point into the source's list. Nulling them lets RemoveTrackedDevice
    // free a copy that was never appended without touching that list.
    Copy->Link.ForwardLink = nullptr;
    Copy->Link.BackLink = nullptr;
  }
  return Copy;
}

// Adds at the tail, so walking returns devices in the order they were added. The copy must not be
// on a list already. From here on the list owns it, but with an unknown kind nothing is linked and
// the caller still has to free it.
VOID AppendTrackedDevice(DEVICE_KIND Kind, BOOT_DEVICE *Copy) {
  LIST_ENTRY *Head = TrackedDevices(Kind);
  if (Head == nullptr || Copy == nullptr) return;
  LIST_ENTRY *Tail = Head->BackLink;
  Copy->Link.ForwardLink = Head;
  Copy->Link.BackLink = Tail;
  Tail->ForwardLink = &Copy->Link;
  Head->BackLink = &Copy->Link;
}

VOID RemoveTrackedDevice(BOOT_DEVICE *Copy) {
  if (Copy == nullptr) return;
  LIST_ENTRY *Forward = Copy->Link.ForwardLink;
  LIST_ENTRY *Back = Copy->Link.BackLink;
  // No kind is needed, because the head is linked like any other entry and both neighbours can be
  // patched the same way.
  if (Forward != nullptr && Back != nullptr) {
    Back->ForwardLink = Forward;
    Forward->BackLink = Back;
  }
  // The copy is freed as well as unlinked, so a present-device entry that still points to it must
  // not be used afterwards.
  FreePool(Copy);
}

UINTN TrackedDeviceCount(DEVICE_KIND Kind) {
  UINTN Count = 0;
  // The walker's limit also caps this count, and an unknown kind counts as 0.
  BootDeviceWalker Walk(TrackedDevices(Kind));
  while (Walk.Next() != nullptr) ++Count;
  return Count;
}

// Returns both kinds to their first-use condition, after which PresentCapacity gives the minimum
// again. The label counters are not touched; ResetLabelCounters clears those.
VOID ResetDeviceCategoryState() {
  for (DEVICE_KIND Kind = 0; Kind < DEVICE_KIND_COUNT; ++Kind) {
    DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
    ReleaseExistingOptions(State);
    ReleasePresentDevices(State);
    BootDeviceWalker Walk(&State->Tracked);
    while (BOOT_DEVICE *Device = Walk.Next()) RemoveTrackedDevice(Device);
    InitTrackedHead(&State->Tracked);
    State->Capacity = 0;
  }
}

// ---- Category labels ----------------------------------------------------------------------------

BOOLEAN NumberCategoryNames(DEVICE_KIND Kind, PRESENT_DEVICE *Present, UINTN Count) {
  // A count of zero succeeds before the array is checked, so a kind without devices may pass null.
  if (Count == 0) return TRUE;
  if (Present == nullptr || !IsValidKind(Kind)) return FALSE;

  if (Kind == DEVICE_KIND_UEFI && !ReorderIdenticalPaths(Present, Count)) return FALSE;

  // Done marks entries that have their number; SameName marks the group being numbered and is
  // rebuilt for every new name.
  PoolPtr<BOOLEAN> Done(static_cast<BOOLEAN *>(AllocateZeroPool(Count * sizeof(BOOLEAN))));
  PoolPtr<BOOLEAN> SameName(static_cast<BOOLEAN *>(AllocateZeroPool(Count * sizeof(BOOLEAN))));
  if (!Done || !SameName) return FALSE;

  // Start every entry from the inventory's own (plain) name.
  for (UINTN i = 0; i < Count; ++i) {
    FreePool(Present[i].CategoryName);
    Present[i].CategoryName =
        Present[i].Device != nullptr ? BoundedStrDup(Present[i].Device->CategoryName, CATEGORY_NAME_MAX_CHARS) : nullptr;
  }

  for (UINTN i = 0; i < Count; ++i) {
    // Entries with slot 0 or above 255 are not marked done, so they may start a group of their own
    // later. By then the slotted entries of that name are done, and nothing is numbered twice.
    if (Done[i] || Present[i].CategoryName == nullptr) continue;
    PoolPtr<CHAR16> Name(BoundedStrDup(Present[i].CategoryName, CATEGORY_NAME_MAX_CHARS));
    if (!Name) continue;
    for (UINTN j = i; j < Count; ++j) {
      SameName[j] = !Done[j] && Present[j].CategoryName != nullptr && StrCmp(Present[j].CategoryName, Name.Get()) == 0;
    }
    UINT32 Number = 1;
    // Scanning the slots in ascending order sorts without moving entries. Names in slots 7 and 2
    // get ":2" and ":1". Slot must be wider than 8 bits, or it could not pass 255 to end the loop.
    for (UINT16 Slot = 1; Slot <= 255; ++Slot) {
      for (UINTN j = i; j < Count; ++j) {
        if (!SameName[j] || Done[j] || SlotOf(Present[j]) != Slot) continue;
        CHAR16 *Numbered = NumberedCopy(Name.Get(), Number);
        if (Numbered != nullptr) {
          FreePool(Present[j].CategoryName);
          Present[j].CategoryName = Numbered;
        }
        Done[j] = TRUE;
        ++Number;
      }
    }
  }
  return TRUE;
}

const CHAR16 *DeriveUefiPrefix(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr || gBS == nullptr) return CATEGORY_PREFIX_UNKNOWN;

  EFI_DEVICE_PATH_PROTOCOL *Remaining = Option->FilePath;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle)) || Handle == nullptr) {
    // Network options are expected here, since they have no block device; the last path node then
    // decides the address family.
    if (EndsWithIpv4(Option->FilePath)) return CATEGORY_PREFIX_NETWORK_IPV4;
    if (EndsWithIpv6(Option->FilePath)) return CATEGORY_PREFIX_NETWORK_IPV6;
    return CATEGORY_PREFIX_UNKNOWN;
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *HandlePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) ||
      BlockIo == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&HandlePath))) ||
      HandlePath == nullptr) {
    return CATEGORY_PREFIX_UNKNOWN;
  }

  if (PathHasUsbNode(HandlePath, DEVICE_PATH_WALK_LIMIT)) {
    const UINT8 Type = InquiryPeripheralType(Handle);
    return (Type == SCSI_TYPE_CDROM || Type == SCSI_TYPE_OPTICAL) ? CATEGORY_PREFIX_CDROM : CATEGORY_PREFIX_HDD;
  }
  // For disks outside USB the removable flag alone decides, and missing media information counts
  // as fixed, giving HDD.
  const bool Removable = BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
  return Removable ? CATEGORY_PREFIX_CDROM : CATEGORY_PREFIX_HDD;
}

const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option, UINT16 BbsIndex,
                                 const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  (void)Option;
  UINT16 DeviceType = 0;
  const bool HasType = GetBbsDeviceType(FilePath, DEVICE_PATH_WALK_LIMIT, &DeviceType);
  const bool Onboard = BbsIndex >= BBS_INDEX_ONBOARD_FIRST && BbsIndex <= BBS_INDEX_ONBOARD_LAST;
  const bool Expansion = BbsIndex >= BBS_INDEX_EXPANSION_FIRST && BbsIndex <= BBS_INDEX_EXPANSION_LAST;

  // Checked first, so a BBS type of CD-ROM wins over any index range, including the expansion
  // range.
  if (BbsIndex == BBS_INDEX_CDROM || (HasType && DeviceType == BBS_TYPE_CDROM)) return CATEGORY_PREFIX_CDROM;
  if (BbsIndex == 19 || BbsIndex == 20 || (Onboard && HasType && DeviceType == BBS_TYPE_HARDDRIVE)) {
    return CATEGORY_PREFIX_HDD;
  }
  if (Expansion) {
    // A missing BBS type in the expansion range still gives HDD; just an embedded-network type
    // turns it into NETWORK.
    return (HasType && DeviceType == BBS_TYPE_EMBEDDED_NETWORK) ? CATEGORY_PREFIX_NETWORK : CATEGORY_PREFIX_HDD;
  }
  return nullptr;
}

const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return nullptr;
  return DeriveLegacyPrefix(Option, BbsIndexOfOption(Option), Option->FilePath);
}

BOOLEAN NumberLabel(CHAR16 *Label, UINTN LabelChars) {
  if (Label == nullptr || LabelChars == 0) return FALSE;
  const UINTN Length = StrnLen(Label, LabelChars);
  if (Length >= LabelChars) return FALSE;  // not terminated inside its buffer
  for (UINTN i = 0; i < NUMBERED_LABEL_COUNT; ++i) {
    // The whole label must match, so one that already carries a number, such as "HDD:USB:1", is
    // not numbered again.
    if (StrCmp(Label, NUMBERED_LABELS[i]) != 0) continue;
    CHAR16 Suffix[12];
    const UINT32 Next = gLabelCounters[i] + 1;
    const UINTN SuffixChars = FormatColonNumber(Suffix, Next);
    if (Length + SuffixChars >= LabelChars) return FALSE;
    gLabelCounters[i] = Next;
    CopyMem(Label + Length, Suffix, (SuffixChars + 1) * sizeof(CHAR16));
    return TRUE;
  }
  return FALSE;
}

VOID ResetLabelCounters() { ZeroMem(gLabelCounters, sizeof(gLabelCounters)); }

// ---- Classification -------------------------------------------------------------------------------

UINT16 BbsIndexOfOption(const BOOT_LOAD_OPTION *Option) {
  // The index is the first two bytes of the optional data: 13 00 in hexadecimal reads as 19.
  // Missing or shorter data gives 0, which callers cannot tell from a stored 0. The data may start
  // at an odd address, hence the unaligned read.
  if (Option == nullptr || Option->OptionalData == nullptr || Option->OptionalDataSize < sizeof(UINT16)) return 0;
  return ReadUnaligned16(Option->OptionalData);
}

// Looks at the first node alone. DeviceType is left unchanged on FALSE, so callers set it to 0
// beforehand.
BOOLEAN GetBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT16 *DeviceType) {
  const BBS_BBS_DEVICE_PATH *Bbs = DevicePathNode(Path, MaxSize).As<BBS_BBS_DEVICE_PATH>();
  if (Bbs == nullptr || Bbs->Header.Type != BBS_DEVICE_PATH || Bbs->Header.SubType != BBS_BBS_DP) return FALSE;
  if (DeviceType != nullptr) *DeviceType = ReadUnaligned16(&Bbs->DeviceType);
  return TRUE;
}

BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType) {
  // The search ends at the end-entire node or at the first invalid node, so a truncated path
  // yields FALSE unless the node came earlier.
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (N.Is(Type, SubType)) return TRUE;
  }
  return FALSE;
}

// Starts from the removable-block class in the tag and then rules out USB options, BBS
// embedded-network entries and network paths. The BBS test is separate because such an entry
// states its network type in the BBS node.
BOOLEAN IsRestrictedRemovable(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  if (GetTagDeviceClass(Option->Tag) != DEVICE_CLASS_REMOVABLE_BLOCK) return FALSE;
  if (IsUsbOption(Option)) return FALSE;
  UINT16 DeviceType = 0;
  if (GetBbsDeviceType(Option->FilePath, DEVICE_PATH_WALK_LIMIT, &DeviceType) &&
      DeviceType == BBS_TYPE_EMBEDDED_NETWORK) {
    return FALSE;
  }
  return IsNetworkPath(Option->FilePath) ? FALSE : TRUE;
}

BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, const SATA_DEVICE_PATH **Node) {
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (!N.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP)) continue;
    const SATA_DEVICE_PATH *Sata = N.As<SATA_DEVICE_PATH>();
    // The search stops here instead of trying later nodes; the first SATA node decides.
    if (Sata == nullptr) return FALSE;  // a SATA node too short to hold its ports
    // The result points into Path and is valid no longer than the path itself.
    if (Node != nullptr) *Node = Sata;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node) {
  return FindSataNode(Path, DEVICE_PATH_WALK_LIMIT, Node);
}

// The return value and Present answer different questions. A path with just a file system or
// load-file handle sets Present to TRUE but returns null, so callers must test Present to learn
// whether the device exists.
EFI_BLOCK_IO_PROTOCOL *IsDevicePathPresent(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Present) {
  if (Present != nullptr) *Present = FALSE;
  if (Path == nullptr || gBS == nullptr) return nullptr;
  EFI_HANDLE Handle = nullptr;
  // Block I/O is tried first because it is the one interface returned. If it cannot be opened, the
  // two other protocols can still prove presence.
  if (LocateExactHandle(gEfiBlockIoProtocolGuid, Path, &Handle)) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) &&
        BlockIo != nullptr) {
      if (Present != nullptr) *Present = TRUE;
      return BlockIo;
    }
  }
  if (LocateExactHandle(gEfiSimpleFileSystemProtocolGuid, Path, &Handle) ||
      LocateExactHandle(gEfiLoadFileProtocolGuid, Path, &Handle)) {
    if (Present != nullptr) *Present = TRUE;
  }
  return nullptr;
}

EFI_BLOCK_IO_PROTOCOL *IsOptionPresent(const BOOT_LOAD_OPTION *Option, BOOLEAN *Present) {
  if (Present != nullptr) *Present = FALSE;
  if (Option == nullptr || Option->FilePath == nullptr) return nullptr;
  if (!IsShortFormHardDrivePath(Option->FilePath)) return IsDevicePathPresent(Option->FilePath, Present);
  // A short-form path begins at the partition node and matches no complete handle path, so it is
  // expanded first. The expanded path is freed on return; the block I/O interface belongs to the
  // handle and stays usable.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded(ExpandHardDrivePath(Option->FilePath));
  if (!Expanded) return nullptr;
  return IsDevicePathPresent(Expanded.Get(), Present);
}

BOOLEAN IsProtectedDescription(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->Description == nullptr || Option->FilePath == nullptr) return FALSE;
  if (IsBbsDevicePath(Option->FilePath)) return FALSE;
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  if (Services == nullptr || Services->ProtectedDescriptions == nullptr) return FALSE;
  const PROTECTED_DESCRIPTION_TABLE *Table = Services->ProtectedDescriptions;
  if (Table->Descriptions == nullptr) return FALSE;
  // The count comes from a table outside this module, so the loop is bounded by the limit.
  const UINTN Count = Table->Count > PROTECTED_DESCRIPTION_LIMIT ? PROTECTED_DESCRIPTION_LIMIT
                                                                  : static_cast<UINTN>(Table->Count);
  // Comparing over the description's own length and NUL never reads a table string past its end.
  const UINTN Chars = StrLen(Option->Description) + 1;
  // Including the NUL in Chars demands an exact match: "USB" against "USB Key" differs at the
  // fourth character.
  for (UINTN i = 0; i < Count; ++i) {
    if (Table->Descriptions[i] != nullptr && StrnCmp(Option->Description, Table->Descriptions[i], Chars) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN DeviceMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, BOOLEAN NetworkMode) {
  if (A == nullptr || B == nullptr) return FALSE;
  // In network mode two IPv4 paths match even when they belong to different adapters, and likewise
  // two IPv6 paths. A mixed pair falls through to the ordinary path comparison.
  if (NetworkMode) {
    if (EndsWithIpv4(A) && EndsWithIpv4(B)) return TRUE;
    if (EndsWithIpv6(A) && EndsWithIpv6(B)) return TRUE;
  }
  return DevicePathMatches(A, B) ? TRUE : FALSE;
}

BOOLEAN PciFunctionOfBbsEntryMatches(const BBS_TABLE &Entry, const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN NetworkMode) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  // LocateHandleBuffer returns a pool buffer that the caller must free; PoolPtr does so on each of
  // the returns below.
  PoolPtr<EFI_HANDLE> Owned(Handles);
  for (UINTN i = 0; i < Count; ++i) {
    EFI_PCI_IO_PROTOCOL *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Handles[i], gEfiPciIoProtocolGuid);
    if (PciIo == nullptr || PciIo->GetLocation == nullptr) continue;
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) continue;
    // Segment is not compared because a BBS entry has no such field.
    if (Bus != Entry.Bus || Device != Entry.Device || Function != Entry.Function) continue;
    EFI_DEVICE_PATH_PROTOCOL *FunctionPath = HandleDevicePath(Handles[i]);
    // The first function with the right bus, device and function settles the answer, whether or
    // not its path matches; later handles are not tried.
    if (FunctionPath == nullptr) return FALSE;
    return DeviceMatches(FunctionPath, Path, NetworkMode) ? TRUE : FALSE;
  }
  return FALSE;
}
