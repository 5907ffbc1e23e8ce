// The UEFI boot-order pass: ZQ_UefiBootOrder against the UEFI boot options and the UEFI devices
// of the inventory, with the duplicate merge of short-form hard-drive options, the default list
// and the following of a BootOrder the operating system changed.
#include "bootmanager/device_expansion.h"
#include "bootmanager/option_backups.h"
#include "bootorder/boot_order_list.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/reconcile.h"
#include "bootorder/reconcile_internal.h"
#include "bootorder/record_index.h"
#include "bootorder/setup_marshal.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"

namespace reconcile {
namespace {

bool CanExpand(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded(ExpandHardDrivePath(Path));
  return static_cast<bool>(Expanded);
}

bool SameBytes(const VOID *A, UINTN SizeA, const VOID *B, UINTN SizeB) {
  if (SizeA != SizeB) return false;
  return SizeA == 0 || CompareMem(A, B, SizeA) == 0;
}

bool SameDescription(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return A == B;
  return StrCmp(A, B) == 0;
}

// Two short-form hard-drive options that describe the same boot target in every stored part.
bool AreDuplicates(const BOOT_LOAD_OPTION &A, const BOOT_LOAD_OPTION &B) {
  if (A.IsBootNext || B.IsBootNext) return false;
  if (A.FilePath == nullptr || B.FilePath == nullptr || IsBbsDevicePath(A.FilePath) || IsBbsDevicePath(B.FilePath)) return false;
  if (!IsShortFormHardDrivePath(A.FilePath) || !IsShortFormHardDrivePath(B.FilePath)) return false;
  if (A.Attributes != B.Attributes || !SameDescription(A.Description, B.Description)) return false;
  if (IsProtectedDescription(&A)) return false;
  const UINTN SizeA = DevicePathSizeBounded(A.FilePath, DEVICE_PATH_MAX_SIZE);
  const UINTN SizeB = DevicePathSizeBounded(B.FilePath, DEVICE_PATH_MAX_SIZE);
  if (SizeA == 0 || !SameBytes(A.FilePath, SizeA, B.FilePath, SizeB)) return false;
  if (!SameBytes(A.OptionalData, A.OptionalDataSize, B.OptionalData, B.OptionalDataSize)) return false;
  // Expansion connects devices: the cheap comparisons go first.
  return CanExpand(A.FilePath) && CanExpand(B.FilePath);
}

// What every option of a duplicate pair is: listed apart from BootNext, with a well-formed
// short-form hard-drive path.
bool MayHaveDuplicate(const BOOT_LOAD_OPTION &A) {
  return !A.IsBootNext && A.FilePath != nullptr && !IsBbsDevicePath(A.FilePath) && IsShortFormHardDrivePath(A.FilePath) &&
         DevicePathSizeBounded(A.FilePath, DEVICE_PATH_MAX_SIZE) != 0;
}

// Equal for options that AreDuplicates may pair: attributes, description, path and optional data.
UINT64 DuplicateKey(const BOOT_LOAD_OPTION &A) {
  const UINT32 Attributes = A.Attributes;
  return HashBytes(RecordContentKey(A), &Attributes, sizeof Attributes);
}

// The slot after J that the pair walk looks at: the next of J's key, or simply J + 1 without an index.
UINTN NextCandidate(const RecordIndex &Index, UINTN J, UINT64 Key, UINTN Count) {
  if (!Index.Ready()) return J + 1;
  const UINT32 Next = Index.Next(static_cast<UINT32>(J), Key);
  return Next == RecordIndex::NONE ? Count : Next;
}

// Folds option Later into Earlier: Earlier's number leaves BootOrder, Later's variable and backup
// go, and Earlier's content is stored under Later's number and tag at Earlier's old BootOrder
// position. Earlier's own variable is deleted last, once its content is stored and listed under
// Later's number: left stored but unlisted it would only be an orphan that nothing boots.
VOID MergePair(BOOT_LOAD_OPTION &Earlier, const BOOT_LOAD_OPTION &Later, UINTN Position) {
  const UINT16 EarlierNumber = static_cast<UINT16>(Earlier.OptionNumber);
  const UINT16 LaterNumber = static_cast<UINT16>(Later.OptionNumber);
  const EFI_STATUS Removed = RemoveOptionFromOrder(Earlier.OptionNumber, LOAD_OPTION_TYPE_BOOT);
  Earlier.Tag = Later.Tag;
  Earlier.Signature = Later.Signature;
  Earlier.OptionNumber = LaterNumber;
  if (EFI_ERROR(Removed)) return;
  if (EFI_ERROR(RemoveFromOrderOnly(EFI_BOOT_ORDER_VARIABLE_NAME, LaterNumber))) return;
  DeleteBootOptionVariable(LaterNumber);
  DeleteOptionBackup(LaterNumber);
  if (EFI_ERROR(AddLoadOptionVariable(&Earlier, Position))) return;
  DeleteBootOptionVariable(EarlierNumber);
}

// Whether some present device stands for the existing option: its path matches the option's, or
// the whole-disk part of the option's expanded short-form path.
bool PresentDeviceCovers(const DEVICE_KIND_STATE *State, const EFI_DEVICE_PATH_PROTOCOL *OptionPath) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> WholeDisk;
  if (IsShortFormHardDrivePath(OptionPath)) {
    WholeDisk.Reset(ExpandHardDrivePath(OptionPath));
    if (WholeDisk) {
      // Cut the expansion at its hard-drive node: what is left names the disk.
      const UINTN Size = DevicePathSizeBounded(WholeDisk.Get(), DEVICE_PATH_MAX_SIZE);
      DevicePathNode Node(WholeDisk.Get(), Size);
      while (Node.IsValid() && !Node.IsEnd() && !Node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) Node = Node.Next();
      if (Node.IsValid() && !Node.IsEnd()) {
        SetEndNode(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.Raw()));
      } else {
        WholeDisk.Reset();
      }
    }
  }
  for (UINTN p = 0; p < State->PresentCount; ++p) {
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath = State->Present[p].DevicePath;
    if (DeviceMatches(DevicePath, OptionPath, TRUE)) return true;
    if (WholeDisk && DeviceMatches(DevicePath, WholeDisk.Get(), TRUE)) return true;
  }
  return false;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *UefiMatchPath(const BOOT_LOAD_OPTION *Option) {
  // An option that keeps a backup matches through its expanded short-form path.
  if (Option->FilePath == nullptr || (Option->Tag & TAG_HAS_BACKUP) == 0 || !IsShortFormHardDrivePath(Option->FilePath))
    return nullptr;
  return ExpandHardDrivePath(Option->FilePath);
}

bool UefiOptionServesDevice(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device, const BBS_TABLE_VIEW *,
                            const EFI_DEVICE_PATH_PROTOCOL *MatchPath) {
  if (Option->FilePath == nullptr || !TagAllowsDevice(Option->Tag, Device)) return false;
  const EFI_DEVICE_PATH_PROTOCOL *Path = MatchPath != nullptr ? MatchPath : Option->FilePath;
  if (!DeviceMatches(Device->DevicePath, Path, TRUE)) return false;

  BOOLEAN Present = FALSE;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = IsOptionPresent(Option, &Present);
  if (!Present) return false;
  UINT8 Class = 3;
  if (BlockIo != nullptr) {
    const bool Removable = BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
    Class = Removable ? DEVICE_CLASS_REMOVABLE_BLOCK : DEVICE_CLASS_FIXED_BLOCK;
  }
  if (IsAdoptedTag(Option->Tag) && GetTagDeviceClass(Option->Tag) != Class) return false;
  return Device->DeviceEnabled && (Device->DeviceClass & Class) == Class;
}

}  // namespace reconcile

using namespace reconcile;

BOOLEAN MergeDuplicateOptions() {
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  // Only options that can be duplicates are indexed, by what AreDuplicates compares for equality:
  // the pairs of one key, taken in the order of the walk over all pairs, are the pairs that walk
  // gets as far as expanding.
  RecordIndex Candidates;
  if (Count != 0 && Candidates.Open(Count)) {
    for (UINTN i = Count; i-- > 0;)
      if (MayHaveDuplicate(Options[i])) Candidates.Insert(i, DuplicateKey(Options[i]));
  }
  BOOLEAN Merged = FALSE;
  for (UINTN i = 0; i < Count && !Merged; ++i) {
    const UINT64 Key = Candidates.Ready() ? DuplicateKey(Options[i]) : 0;
    UINTN j = i + 1;
    if (Candidates.Ready()) {
      if (!MayHaveDuplicate(Options[i])) continue;
      const UINT32 Next = Candidates.Next(static_cast<UINT32>(i), Key);
      j = Next == RecordIndex::NONE ? Count : Next;
    }
    for (; j < Count; j = NextCandidate(Candidates, j, Key, Count)) {
      if (Options[i].OptionNumber == Options[j].OptionNumber || !AreDuplicates(Options[i], Options[j])) continue;
      const INTN Position = OrderPosition(EFI_BOOT_ORDER_VARIABLE_NAME, static_cast<UINT16>(Options[i].OptionNumber));
      if (Position < 0) continue;
      MergePair(Options[i], Options[j], static_cast<UINTN>(Position));
      Merged = TRUE;
      break;
    }
  }
  Candidates.Close();
  ReleaseLoadOptionArray(Options, Count);
  return Merged;
}

VOID BuildDefaultUefiList(BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(DEVICE_KIND_UEFI);
  if (List == nullptr || State == nullptr) return;
  ClearListKeepingMode(List);
  AppendPresentDevices(State, List);
  for (UINTN e = 0; e < State->ExistingCount && List->EntryCount() < BOOT_ORDER_LIST_MAX; ++e) {
    if (PresentDeviceCovers(State, State->Existing[e].FilePath)) continue;
    AppendEntry(List, State->Existing[e].OptionNumber);
  }
}

// The list's entries that BootOrder names take BootOrder's order, from the list's first place on;
// the others follow in their own order. Options of BootOrder that the list does not hold (the
// platform's own options for devices the list names by another option) are passed over: counted
// as places, they would shift every entry after them, and the list would change each boot.
BOOLEAN FollowBootOrder(BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(DEVICE_KIND_UEFI);
  if (List == nullptr || State == nullptr) return FALSE;
  const UINTN Count = List->EntryCount();
  bool Moved = false;
  UINTN Place = 0;
  for (UINTN e = 0; e < State->ExistingCount && Place < Count; ++e) {
    const INTN Found = List->FindEntry(State->Existing[e].OptionNumber);
    if (Found < 0 || static_cast<UINTN>(Found) < Place) continue;
    const UINTN j = static_cast<UINTN>(Found);
    if (j != Place) {
      const UINT16 Number = List->EntryAt(j);
      const UINT8 Enabled = List->Enabled[j];
      for (UINTN k = j; k > Place; --k) {
        List->SetEntryAt(k, List->EntryAt(k - 1));
        List->Enabled[k] = List->Enabled[k - 1];
      }
      List->SetEntryAt(Place, Number);
      List->Enabled[Place] = Enabled;
      Moved = true;
    }
    ++Place;
  }
  if (Moved) {
    for (UINTN k = 0; k < Count; ++k) List->Sequence[k] = static_cast<UINT8>(k + 1);
  }
  return Moved ? TRUE : FALSE;
}

VOID ReconcileUefiList() {
  RunFirstPassOnce();
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  MergeDuplicateOptions();
  if (Services != nullptr) EnsureDeviceOptions(GetInventoryList(Services, DEVICE_KIND_UEFI), DEVICE_KIND_UEFI, nullptr);
  const PASS_STEPS Steps = {DEVICE_KIND_UEFI, ZQ_UEFI_BOOT_ORDER_NAME, BuildDefaultUefiList, FollowBootOrder,
                            BuildUefiMarshal, BuildUefiDisk0Map};
  RunListPass(Steps, Services, nullptr);
  SignalOrderDoneEvent(gUefiOrderDoneEventGuid);
}
