// The parts of the boot-order reconciliation that the UEFI and the legacy pass share: the boot's
// flags, the done signal, the existing and present arrays, stale-entry removal and the frame of a
// list pass.
#include "bootmanager/pass_leftovers.h"
#include "bootmanager/unfinished_pass.h"
#include "bootmanager/variable_snapshot.h"
#include "bootorder/boot_order_list.h"
#include "bootorder/reconcile.h"
#include "bootorder/reconcile_internal.h"
#include "bootorder/record_index.h"
#include "bootorder/sequencer_state.h"
#include "bootorder/uefi_refresh.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "bootmanager/bbs_table.h"
#include "bootmanager/option_classes.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"

namespace reconcile {
namespace {


constexpr UINTN TRACKED_WALK_LIMIT = INVENTORY_WALK_LIMIT;

bool HasKindPath(const BOOT_LOAD_OPTION &Option, DEVICE_KIND Kind) {
  if (Option.FilePath == nullptr) return false;
  return IsBbsDevicePath(Option.FilePath) == (Kind == DEVICE_KIND_LEGACY);
}

// The inventory's verdict on an option: the first device of the kind that the option's tag and
// path describe decides; without such a device (or without an inventory) the option may boot.
bool InventoryAllowsBoot(const BOOT_LOAD_OPTION &Option, const LIST_ENTRY *DeviceList) {
  if (IsProtectedDescription(&Option)) return true;
  if (InventoryListIsEmpty(DeviceList)) return true;
  const bool Tagged = (Option.Tag & TAG_VALID) != 0;
  const UINT8 TagClass = GetTagDeviceClass(Option.Tag);
  BootDeviceWalker Walk(DeviceList);
  while (const BOOT_DEVICE *Device = Walk.Next()) {
    if ((Device->Managed != FALSE) != Tagged) continue;
    if ((Device->DeviceClass & 3) != TagClass) continue;
    if (!DeviceMatches(Device->DevicePath, Option.FilePath, FALSE)) continue;
    return Device->DeviceEnabled != FALSE;
  }
  return true;
}

bool CopyExisting(const BOOT_LOAD_OPTION &Option, EXISTING_OPTION *Out) {
  Out->OptionNumber = static_cast<UINT16>(Option.OptionNumber);
  Out->Description = StrDup(Option.Description != nullptr ? Option.Description : u"");
  Out->FilePath = DuplicateDevicePath(Option.FilePath);
  if (Out->Description != nullptr && Out->FilePath != nullptr) return true;
  FreePool(Out->Description);
  FreePool(Out->FilePath);
  Out->Description = nullptr;
  Out->FilePath = nullptr;
  return false;
}

// What CollectPresentDevices knows of the records without comparing paths: each record's node
// summaries (of its own path, and of the path it is matched with), and for each present device
// the first loaded record of its option's number. Pool; without memory every look is a full one.
struct RECORD_INDEX {
  UINT64 *OwnNodes = nullptr;    // Count entries
  UINT64 *MatchNodes = nullptr;  // Count entries
  UINTN *PresentRecord = nullptr;  // one per present device: a record index, or Count for none
  ~RECORD_INDEX() {
    FreePool(OwnNodes);
    FreePool(MatchNodes);
    FreePool(PresentRecord);
  }
};

// The first loaded record of Number (Records.Count when there is none).
UINTN FirstLoadedRecord(const EXISTING_RECORDS &Records, UINT16 Number) {
  for (UINTN e = 0; e < Records.Count; ++e)
    if (Records.Loaded[e] && Records.Records[e].OptionNumber == Number) return e;
  return Records.Count;
}

// Whether a device is already served by an option of the present array (plain path match).
bool DeviceAlreadyPresent(const DEVICE_KIND_STATE *State, const EXISTING_RECORDS &Records, const RECORD_INDEX &Index,
                          const BOOT_DEVICE *Device, UINT64 DeviceNodeBit) {
  for (UINTN p = 0; p < State->PresentCount; ++p) {
    const UINTN e = Index.PresentRecord != nullptr ? Index.PresentRecord[p]
                                                   : FirstLoadedRecord(Records, State->Present[p].OptionNumber);
    if (e >= Records.Count) continue;
    // A record whose path lacks the device's last node does not match it.
    if (Index.OwnNodes != nullptr && DeviceNodeBit != 0 && (Index.OwnNodes[e] & DeviceNodeBit) == 0) continue;
    if (DeviceMatches(Device->DevicePath, Records.Records[e].FilePath, FALSE)) return true;
  }
  return false;
}

VOID AddPresent(DEVICE_KIND_STATE *State, UINTN Capacity, BOOT_DEVICE *Device, UINT16 Number) {
  if (State->PresentCount >= Capacity) return;
  PRESENT_DEVICE &P = State->Present[State->PresentCount++];
  P.SortKey = Device->SortKey;
  P.OptionNumber = Number;
  P.Device = Device;
  P.DevicePath = Device->DevicePath;
  P.CategoryName = nullptr;
}

bool IsExistingNumber(const DEVICE_KIND_STATE *State, UINT16 Number) {
  for (UINTN e = 0; e < State->ExistingCount; ++e)
    if (State->Existing[e].OptionNumber == Number) return true;
  return false;
}

// Of several tracked copies with the same Key only the first stays.
VOID DropDuplicateTrackedDevices(DEVICE_KIND Kind) {
  LIST_ENTRY *Head = TrackedDevices(Kind);
  if (Head == nullptr) return;
  UINTN Outer = 0;
  for (LIST_ENTRY *L = Head->ForwardLink; L != nullptr && L != Head && Outer < TRACKED_WALK_LIMIT;
       L = L->ForwardLink, ++Outer) {
    const UINT64 Key = reinterpret_cast<BOOT_DEVICE *>(L)->Key;
    UINTN Inner = 0;
    for (LIST_ENTRY *M = L->ForwardLink; M != nullptr && M != Head && Inner < TRACKED_WALK_LIMIT; ++Inner) {
      LIST_ENTRY *Next = M->ForwardLink;
      if (reinterpret_cast<BOOT_DEVICE *>(M)->Key == Key) RemoveTrackedDevice(reinterpret_cast<BOOT_DEVICE *>(M));
      M = Next;
    }
  }
}

bool PairAlreadyPresent(const DEVICE_KIND_STATE *State, const BOOT_DEVICE *Device) {
  for (UINTN p = 0; p < State->PresentCount; ++p) {
    const BOOT_DEVICE *Other = State->Present[p].Device;
    if (Other != nullptr && Other->Key == Device->Key && Other->DeviceClass == Device->DeviceClass) return true;
  }
  return false;
}

// Ascending SortKey; equal keys are never swapped.
VOID SortPresentDevices(DEVICE_KIND_STATE *State) {
  for (UINTN i = 0; i < State->PresentCount; ++i) {
    for (UINTN j = i + 1; j < State->PresentCount; ++j) {
      if (State->Present[j].SortKey < State->Present[i].SortKey) {
        PRESENT_DEVICE Swap = State->Present[i];
        State->Present[i] = State->Present[j];
        State->Present[j] = Swap;
      }
    }
  }
}

}  // namespace

// ---- Boot flags -------------------------------------------------------------------------------

VOID RunFirstPassOnce() {
  SEQUENCER_STATE &State = SequencerState();
  if (State.FirstPassDone) return;
  State.FirstPassDone = TRUE;
  RefreshUefiOptions();
}

VOID SetLegacyAvailable() { SequencerState().LegacyAvailable = TRUE; }

// ---- Matching helpers -------------------------------------------------------------------------

bool IsAdoptedTag(UINT32 Tag) { return (Tag & TAG_VALID) != 0 && (Tag & TAG_DEVICE_OPTION) == 0; }

bool TagAllowsDevice(UINT32 Tag, const BOOT_DEVICE *Device) {
  if ((Tag & TAG_VALID) == 0) return true;
  return IsAdoptedTag(Tag) && Device->Key == static_cast<UINT64>(GetTagDeviceKey(Tag));
}

bool LoadExistingRecords(const DEVICE_KIND_STATE *State, EXISTING_RECORDS *Out) {
  Out->Records = nullptr;
  Out->Loaded = nullptr;
  Out->MatchPaths = nullptr;
  Out->Count = 0;
  if (State->ExistingCount == 0) return true;
  Out->Records = static_cast<BOOT_LOAD_OPTION *>(AllocateZeroPool(State->ExistingCount * sizeof(BOOT_LOAD_OPTION)));
  Out->Loaded = static_cast<BOOLEAN *>(AllocateZeroPool(State->ExistingCount * sizeof(BOOLEAN)));
  Out->MatchPaths = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(
      AllocateZeroPool(State->ExistingCount * sizeof(EFI_DEVICE_PATH_PROTOCOL *)));
  if (Out->Records == nullptr || Out->Loaded == nullptr || Out->MatchPaths == nullptr) {
    ReleaseExistingRecords(Out);
    return false;
  }
  Out->Count = State->ExistingCount;
  for (UINTN i = 0; i < Out->Count; ++i) {
    Out->Loaded[i] = !EFI_ERROR(LoadOptionByNumber(State->Existing[i].OptionNumber, &Out->Records[i]));
    if (!Out->Loaded[i]) ZeroMem(&Out->Records[i], sizeof(BOOT_LOAD_OPTION));
  }
  return true;
}

VOID ReleaseExistingRecords(EXISTING_RECORDS *Records) {
  if (Records->Records != nullptr) {
    for (UINTN i = 0; i < Records->Count; ++i) {
      if (Records->Loaded != nullptr && Records->Loaded[i]) ReleaseLoadOption(&Records->Records[i]);
    }
  }
  if (Records->MatchPaths != nullptr) {
    for (UINTN i = 0; i < Records->Count; ++i) FreePool(Records->MatchPaths[i]);
  }
  FreePool(Records->Records);
  FreePool(Records->Loaded);
  FreePool(Records->MatchPaths);
  Records->Records = nullptr;
  Records->Loaded = nullptr;
  Records->MatchPaths = nullptr;
  Records->Count = 0;
}

// ---- List helpers -----------------------------------------------------------------------------

bool AppendEntry(BOOT_ORDER_LIST *List, UINT16 Number) {
  const UINTN Count = List->EntryCount();
  if (Count >= BOOT_ORDER_LIST_MAX || List->FindEntry(Number) >= 0) return false;
  List->SetEntryAt(Count, Number);
  List->Enabled[Count] = 1;
  List->Sequence[Count] = static_cast<UINT8>(Count + 1);
  List->Count = static_cast<UINT16>(Count + 1);
  return true;
}

VOID ResetSequence(BOOT_ORDER_LIST *List) {
  const UINTN Count = List->EntryCount();
  for (UINTN i = 0; i < BOOT_ORDER_LIST_MAX; ++i) List->Sequence[i] = i < Count ? static_cast<UINT8>(i + 1) : 0;
}

VOID ClearListKeepingMode(BOOT_ORDER_LIST *List) {
  const UINT8 Mode = List->ModeEnabled;
  ZeroMem(List, sizeof(*List));
  List->ModeEnabled = Mode;
}

bool AppendPresentDevices(const DEVICE_KIND_STATE *State, BOOT_ORDER_LIST *List) {
  bool Changed = false;
  for (UINTN p = 0; p < State->PresentCount; ++p) {
    if (AppendEntry(List, State->Present[p].OptionNumber)) Changed = true;
  }
  return Changed;
}

bool PathEqualsOverEntrySize(const EFI_DEVICE_PATH_PROTOCOL *EntryPath, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN EntrySize = DevicePathSizeBounded(EntryPath, DEVICE_PATH_MAX_SIZE);
  const UINTN Size = DevicePathSizeBounded(Path, DEVICE_PATH_MAX_SIZE);
  // A shorter path cannot hold the entry path; comparing it would read past its end.
  if (EntrySize == 0 || Size < EntrySize) return false;
  return CompareMem(EntryPath, Path, EntrySize) == 0;
}

bool MoveFlaggedLast(BOOT_ORDER_LIST *List, bool (&IsNetwork)[BOOT_ORDER_LIST_MAX]) {
  const UINTN Count = List->EntryCount();
  if (List->UserOrdered != 0 || Count <= 1) return false;
  bool Moved = false;
  for (UINTN b = Count - 1; b >= 1; --b) {
    if (IsNetwork[b]) continue;
    UINTN k = b;
    while (k > 0 && !IsNetwork[k - 1]) --k;
    if (k == 0) break;  // no network entry before b: nothing more to move
    --k;
    const UINT16 Number = List->EntryAt(k);
    const UINT8 Enabled = List->Enabled[k];
    for (UINTN i = k; i < b; ++i) {
      List->SetEntryAt(i, List->EntryAt(i + 1));
      List->Enabled[i] = List->Enabled[i + 1];
      IsNetwork[i] = IsNetwork[i + 1];
    }
    List->SetEntryAt(b, Number);
    List->Enabled[b] = Enabled;
    IsNetwork[b] = true;
    Moved = true;
  }
  return Moved;
}

// ---- The frame of a pass ----------------------------------------------------------------------

VOID RunListPass(const PASS_STEPS &Steps, const PLATFORM_SERVICES_PROTOCOL *Services, const BBS_TABLE_VIEW *BbsTable) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Steps.Kind);
  if (State == nullptr) return;
  CollectExistingOptions(Steps.Kind, Services);
  const UINTN Capacity = UpdatePresentCapacity(State, State->ExistingCount, TrackedDeviceCount(Steps.Kind));
  CollectPresentDevices(Steps.Kind, Services, Capacity, BbsTable);

  PoolPtr<BOOT_ORDER_LIST> List(static_cast<BOOT_ORDER_LIST *>(AllocateZeroPool(sizeof(BOOT_ORDER_LIST))));
  if (!List) return;
  const EFI_STATUS ReadStatus = ReadBootOrderList(Steps.ListName, List.Get());
  // A stored count above the 25 slots is taken as 25, so that appends stay in range; the repaired
  // record is written back.
  const bool CountRepaired = List->Count > BOOT_ORDER_LIST_MAX;
  List->Count = static_cast<UINT16>(List->EntryCount());

  bool Created = false, Changed = CountRepaired, Normalised = false;
  if (EFI_ERROR(ReadStatus) || List->Count == 0) {
    Steps.BuildDefault(List.Get());
    // The default list also takes what the next pass would add to it (a device's own option beside
    // the short-form option that stands for the device in the list), so that the next pass finds
    // the list complete and writes nothing.
    AddMissingEntries(Steps.Kind, List.Get());
    List->UserOrdered = 0;
    Created = true;
    Changed = true;
  } else {
    Normalised = NormaliseList(List.Get()) != FALSE;
    Changed = AddMissingEntries(Steps.Kind, List.Get()) || Normalised || Changed;
    Changed = RemoveStaleEntries(Steps.Kind, List.Get()) || Changed;
    if (Normalised) {
      List->UserOrdered = 1;
    } else if (Steps.FollowOrder != nullptr && !(Steps.Kind == DEVICE_KIND_UEFI && CutPassAppliedUserOrder())) {
      // (A pass that finishes one which applied the user's order keeps that order, as the cut
      // pass would have: no operating system ran in between to change BootOrder.)
      Changed = Steps.FollowOrder(List.Get()) || Changed;
    }
  }
  const bool Moved = MoveNetworkLast(Steps.Kind, List.Get()) != FALSE;
  // A pass that has lost work already (a failed allocation or write) may have built the list
  // from records it could not all read: the stored list and BootOrder keep their order, and the
  // next boot's pass (the unfinished-pass mark demands one) sets them from whole records. Written
  // now, the wrong order would be kept by every later pass as if the user had chosen it.
  const bool Trusted = !TrackedPassLostWork();
  if ((Changed || Moved || Normalised) && Trusted) WriteBootOrderList(Steps.ListName, List.Get());
  // A pass that finishes a cut-short one sets BootOrder in list order also when the lists are
  // already right: the cut-short pass may have stored them and lost power before its BootOrder.
  const bool Finishing = FinishingCutShortPass() != FALSE;
  if ((Created || Normalised || Changed || Moved || Finishing) && Trusted) RebuildBootOrder();
  Steps.BuildMarshal(List.Get());
  Steps.BuildDisk0Map(List.Get());
}

}  // namespace reconcile

using namespace reconcile;

// ---- Public operations ------------------------------------------------------------------------

EFI_STATUS SignalOrderDoneEvent(const EFI_GUID &Guid) {
  if (gBS == nullptr) return EFI_NOT_READY;
  EFI_HANDLE Handle = nullptr;
  FlushVariableSnapshot();  // the listeners read the orders from the store
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, nullptr);
  // The listeners of the event are other code: what they wrote is read from the store again.
  ForgetVariableSnapshot();
  if (EFI_ERROR(Status)) return Status;
  return gBS->UninstallProtocolInterface(Handle, &Guid, nullptr);
}

BOOLEAN IsLegacyAvailable() { return SequencerState().LegacyAvailable; }

VOID ResetReconcileState() {
  SequencerState().FirstPassDone = FALSE;
  SequencerState().LegacyAvailable = FALSE;
}

VOID CollectExistingOptions(DEVICE_KIND Kind, const PLATFORM_SERVICES_PROTOCOL *Services) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr) return;
  ReleaseExistingOptions(State);

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  if (Options == nullptr || Count == 0) {
    ReleaseLoadOptionArray(Options, Count);
    return;
  }
  State->Existing = static_cast<EXISTING_OPTION *>(AllocateZeroPool(Count * sizeof(EXISTING_OPTION)));
  const LIST_ENTRY *DeviceList = Services != nullptr ? GetInventoryList(Services, Kind) : nullptr;
  // The numbers kept so far, so that a repeated one is found without a walk over the kept records
  // (without pool for it, the walk answers).
  RecordIndex Kept;
  if (State->Existing != nullptr) Kept.Open(Count);
  for (UINTN i = 0; i < Count; ++i) {
    const BOOT_LOAD_OPTION &O = Options[i];
    const bool Considered = (O.Attributes & LOAD_OPTION_ACTIVE) != 0 ||
                            (O.Tag & (TAG_VALID | TAG_DEVICE_OPTION)) == (TAG_VALID | TAG_DEVICE_OPTION);
    if (!Considered || !HasKindPath(O, Kind) || O.OptionNumber >= LOAD_OPTION_NUMBER_NONE) continue;
    if (!InventoryAllowsBoot(O, DeviceList)) {
      SetBootBlocked(static_cast<UINT16>(O.OptionNumber), TRUE);
      continue;
    }
    if (O.OptionType != LOAD_OPTION_TYPE_BOOT || State->Existing == nullptr) continue;
    // BootNext leads the collection and may repeat a BootOrder option: keep each number once.
    bool Listed = false;
    if (Kept.Ready()) {
      Listed = Kept.First(O.OptionNumber) != RecordIndex::NONE;
    } else {
      for (UINTN e = 0; e < State->ExistingCount && !Listed; ++e) Listed = State->Existing[e].OptionNumber == O.OptionNumber;
    }
    if (Listed) continue;
    if (CopyExisting(O, &State->Existing[State->ExistingCount])) Kept.Insert(State->ExistingCount++, O.OptionNumber);
  }
  Kept.Close();
  if (State->ExistingCount == 0) {
    FreePool(State->Existing);
    State->Existing = nullptr;
  }
  ReleaseLoadOptionArray(Options, Count);
}

VOID CollectPresentDevices(DEVICE_KIND Kind, const PLATFORM_SERVICES_PROTOCOL *Services, UINTN Capacity,
                           const BBS_TABLE_VIEW *BbsTable) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr) return;
  ReleasePresentDevices(State);
  if (Capacity == 0) return;
  State->Present = static_cast<PRESENT_DEVICE *>(AllocateZeroPool(Capacity * sizeof(PRESENT_DEVICE)));
  if (State->Present == nullptr) return;

  const PRESENT_MATCHER Serves = Kind == DEVICE_KIND_UEFI ? UefiOptionServesDevice : LegacyOptionServesDevice;
  EXISTING_RECORDS Records;
  if (Services != nullptr && LoadExistingRecords(State, &Records)) {
    // Each record's expansion is worked out once, not once per device: expanding connects.
    if (Kind == DEVICE_KIND_UEFI) {
      for (UINTN e = 0; e < Records.Count; ++e)
        if (Records.Loaded[e]) Records.MatchPaths[e] = UefiMatchPath(&Records.Records[e]);
    }
    // Both matchers start with DeviceMatches(device, match path, network mode): a record whose
    // match path lacks the device's last node is passed over unless the device's path ends with
    // an IP node (network mode matches two such paths whatever their other nodes).
    RECORD_INDEX Index;
    if (Records.Count != 0) {
      Index.OwnNodes = static_cast<UINT64 *>(AllocatePool(Records.Count * sizeof(UINT64)));
      Index.MatchNodes = static_cast<UINT64 *>(AllocatePool(Records.Count * sizeof(UINT64)));
      Index.PresentRecord = static_cast<UINTN *>(AllocatePool(Capacity * sizeof(UINTN)));
    }
    if (Index.OwnNodes == nullptr || Index.MatchNodes == nullptr) {
      FreePool(Index.OwnNodes);
      FreePool(Index.MatchNodes);
      Index.OwnNodes = Index.MatchNodes = nullptr;
    } else {
      for (UINTN e = 0; e < Records.Count; ++e) {
        const EFI_DEVICE_PATH_PROTOCOL *Own = Records.Loaded[e] ? Records.Records[e].FilePath : nullptr;
        const EFI_DEVICE_PATH_PROTOCOL *Match = Records.MatchPaths[e] != nullptr ? Records.MatchPaths[e] : Own;
        Index.OwnNodes[e] = Own != nullptr ? DevicePathNodeSummary(Own, DEVICE_PATH_MAX_SIZE) : ~0ull;
        Index.MatchNodes[e] = Match != nullptr ? DevicePathNodeSummary(Match, DEVICE_PATH_MAX_SIZE) : ~0ull;
      }
    }
    BootDeviceWalker Walk(GetInventoryList(Services, Kind));
    while (State->PresentCount < Capacity) {
      BOOT_DEVICE *Device = Walk.Next();
      if (Device == nullptr) break;
      const UINT64 DeviceNodeBit = DevicePathLastNodeBit(Device->DevicePath, DEVICE_PATH_MAX_SIZE);
      const bool NetworkPath = PathEndsWithIpv4(Device->DevicePath) || PathEndsWithIpv6(Device->DevicePath);
      if (DeviceAlreadyPresent(State, Records, Index, Device, DeviceNodeBit)) continue;
      // An option on the device's own path first, then the first that serves it: a network card's
      // options nest (HTTP's path is the IPv4 one followed by Uri()), and the first in list order
      // would change with the order the pass itself writes.
      UINTN Found = Records.Count;
      for (int Exact = 1; Exact >= 0 && Found == Records.Count; --Exact) {
        for (UINTN e = 0; e < Records.Count && Found == Records.Count; ++e) {
          if (!Records.Loaded[e]) continue;
          if (!NetworkPath && Index.MatchNodes != nullptr && DeviceNodeBit != 0 &&
              (Index.MatchNodes[e] & DeviceNodeBit) == 0)
            continue;
          if (!Serves(&Records.Records[e], Device, BbsTable, Records.MatchPaths[e])) continue;
          const EFI_DEVICE_PATH_PROTOCOL *Path = Records.Records[e].FilePath;
          if (Exact != 0 && (Path == nullptr || Device->DevicePath == nullptr ||
                             DevicePathSizeBounded(Path, DEVICE_PATH_MAX_SIZE) !=
                                 DevicePathSizeBounded(Device->DevicePath, DEVICE_PATH_MAX_SIZE) ||
                             !PathEqualsOverEntrySize(Path, Device->DevicePath)))
            continue;
          Found = e;
        }
      }
      if (Found < Records.Count) {
        const UINTN At = State->PresentCount;
        const UINT16 Number = static_cast<UINT16>(Records.Records[Found].OptionNumber);
        AddPresent(State, Capacity, Device, Number);
        if (Index.PresentRecord != nullptr && State->PresentCount > At)
          Index.PresentRecord[At] = FirstLoadedRecord(Records, Number);
      }
    }
    ReleaseExistingRecords(&Records);
  }

  DropDuplicateTrackedDevices(Kind);
  BootDeviceWalker Tracked(TrackedDevices(Kind));
  while (State->PresentCount < Capacity) {
    BOOT_DEVICE *Device = Tracked.Next();
    if (Device == nullptr) break;
    if (!PairAlreadyPresent(State, Device)) AddPresent(State, Capacity, Device, Device->OptionNumber);
  }
  SortPresentDevices(State);
}

BOOLEAN RemoveStaleEntries(DEVICE_KIND Kind, BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr || List == nullptr) return FALSE;
  List->Count = static_cast<UINT16>(List->EntryCount());
  bool Removed = false;
  UINTN i = 0;
  while (i < List->Count) {
    const UINT16 Number = List->EntryAt(i);
    bool Keep = false;
    for (UINTN e = 0; e < State->ExistingCount && !Keep; ++e) Keep = State->Existing[e].OptionNumber == Number;
    BootDeviceWalker Walk(TrackedDevices(Kind));
    while (!Keep) {
      const BOOT_DEVICE *Device = Walk.Next();
      if (Device == nullptr) break;
      Keep = Device->OptionNumber == Number;
    }
    if (Keep) {
      ++i;
      continue;
    }
    for (UINTN k = i; k + 1 < List->Count; ++k) {
      List->SetEntryAt(k, List->EntryAt(k + 1));
      List->Enabled[k] = List->Enabled[k + 1];
    }
    List->Sequence[List->Count - 1] = 0;
    --List->Count;
    Removed = true;
  }
  if (Removed) {
    for (UINTN k = 0; k < List->Count; ++k) List->Sequence[k] = static_cast<UINT8>(k + 1);
  }
  return Removed ? TRUE : FALSE;
}

BOOLEAN AddMissingEntries(DEVICE_KIND Kind, BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr || List == nullptr) return FALSE;
  List->Count = static_cast<UINT16>(List->EntryCount());
  bool Changed = AppendPresentDevices(State, List);
  const bool Legacy = Kind == DEVICE_KIND_LEGACY;

  for (UINTN e = 0; e < State->ExistingCount; ++e) {
    const EXISTING_OPTION &E = State->Existing[e];
    OptionRecord Stored;
    const bool StoredReads = !EFI_ERROR(Stored.Load(E.OptionNumber));
    // A legacy option that cannot be read or is blocked is neither matched nor appended.
    if (Legacy && (!StoredReads || (Stored->Tag & TAG_BOOT_BLOCKED) != 0)) continue;

    bool Found = false;
    for (UINTN i = 0; i < List->EntryCount() && !Found; ++i) {
      OptionRecord Entry;
      if (EFI_ERROR(Entry.Load(List->EntryAt(i)))) continue;
      if (!PathEqualsOverEntrySize(Entry->FilePath, E.FilePath)) continue;
      Found = true;
      if (List->EntryAt(i) == E.OptionNumber) break;
      if (!StoredReads || (Stored->Tag & TAG_BOOT_BLOCKED) != 0) break;
      if (((Stored->Tag ^ Entry->Tag) & TAG_VALID) != 0) break;
      if (GetTagDeviceKey(Stored->Tag) != GetTagDeviceKey(Entry->Tag)) break;
      // The list holds each number once: a number already listed elsewhere is not taken twice.
      if (List->FindEntry(E.OptionNumber) >= 0) break;
      // An entry that is itself a live option of the kind already serves the path: two options of
      // one path would otherwise take the entry from each other in turn, one boot after another
      // (BootOrder is rebuilt from the list, which reverses which of them comes later).
      if (IsExistingNumber(State, List->EntryAt(i))) break;
      List->SetEntryAt(i, E.OptionNumber);
      Changed = true;
    }
    if (!Found && AppendEntry(List, E.OptionNumber)) Changed = true;
  }
  return Changed ? TRUE : FALSE;
}

BOOLEAN MoveNetworkLast(DEVICE_KIND Kind, BOOT_ORDER_LIST *List) {
  if (List == nullptr || Kind >= DEVICE_KIND_COUNT) return FALSE;
  if (List->UserOrdered != 0 || List->EntryCount() <= 1) return FALSE;
  bool IsNetwork[BOOT_ORDER_LIST_MAX] = {};
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    OptionRecord O;
    if (EFI_ERROR(O.Load(List->EntryAt(i))) || O->FilePath == nullptr) continue;
    if (Kind == DEVICE_KIND_UEFI) {
      IsNetwork[i] = IsNetworkPath(O->FilePath) != FALSE;
    } else {
      UINT16 Type = 0;
      IsNetwork[i] = GetBbsDeviceType(O->FilePath, DEVICE_PATH_MAX_SIZE, &Type) && Type == BBS_EMBED_NETWORK;
    }
  }
  return MoveFlaggedLast(List, IsNetwork) ? TRUE : FALSE;
}
