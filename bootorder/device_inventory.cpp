/*
 * Walks the platform's linked device lists within a fixed bound and holds, for each device kind,
 * the option and device arrays, the array capacity and a private list of tracked device copies.
 * Both kinds' state sits in one static array that callers reach through GetDeviceKindState, which
 * also prepares the tracked list on first use. A device becomes tracked by CopyBootDevice followed
 * by AppendTrackedDevice, and leaves through RemoveTrackedDevice. The same walker serves the
 * platform's lists and the tracked ones.
 */
#include "bootorder/device_inventory.h"

#include "bootorder/sequencer_state.h"

#include "platform/memory.h"

namespace {

// Module state: plain data, zero-initialised with the image.
DEVICE_KIND_STATE gKindState[DEVICE_KIND_COUNT];

bool IsValidKind(DEVICE_KIND Kind) { return Kind < DEVICE_KIND_COUNT; }

VOID InitTrackedHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

}  // namespace

// ---- Inventory reader -----------------------------------------------------------------------

PLATFORM_SERVICES_PROTOCOL *LocatePlatformServices() { return PassPlatformServices(); }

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
  // Reaching the head is the normal end, and an empty circular list ends here at once because its
  // head links to itself.
  if (Head_ == nullptr || Next_ == nullptr || Next_ == Head_ || Seen_ >= INVENTORY_WALK_LIMIT) return nullptr;
  LIST_ENTRY *Current = Next_;
  Next_ = Current->ForwardLink;
  ++Seen_;
  // The cast needs Link to be the first member of BOOT_DEVICE, so that a link's address is also
  // its record's address.
  return reinterpret_cast<BOOT_DEVICE *>(Current);
}

// ---- Working arrays ---------------------------------------------------------------------------

DEVICE_KIND_STATE *GetDeviceKindState(DEVICE_KIND Kind) {
  if (!IsValidKind(Kind)) return nullptr;
  DEVICE_KIND_STATE *State = &gKindState[Kind];
  // A null forward link can only mean a head not yet set up, since an initialised empty list
  // points at itself.
  if (State->Tracked.ForwardLink == nullptr) InitTrackedHead(&State->Tracked);
  return State;
}

UINTN PresentCapacity(const DEVICE_KIND_STATE *State) {
  if (State == nullptr || State->Capacity < DEVICE_ARRAY_MIN_CAPACITY) return DEVICE_ARRAY_MIN_CAPACITY;
  return State->Capacity;
}

UINTN UpdatePresentCapacity(DEVICE_KIND_STATE *State, UINTN ExistingCount, UINTN TrackedCount) {
  if (State == nullptr) return DEVICE_ARRAY_MIN_CAPACITY;
  UINTN Wanted = ExistingCount + TrackedCount;
  if (Wanted < ExistingCount) Wanted = MAX_UINTN;  // cannot happen with real counts; stays monotonic
  const UINTN Previous = PresentCapacity(State);
  // The capacity never shrinks between resets: 20 existing plus 10 tracked raises the initial 25
  // to 30, and a later pass with 12 in total still gets 30.
  State->Capacity = Wanted > Previous ? Wanted : Previous;
  return State->Capacity;
}

VOID ReleaseExistingOptions(DEVICE_KIND_STATE *State) {
  if (State == nullptr) return;
  if (State->Existing != nullptr) {
    for (UINTN i = 0; i < State->ExistingCount; ++i) {
      FreePool(State->Existing[i].Description);
      FreePool(State->Existing[i].FilePath);
    }
    FreePool(State->Existing);
  }
  State->Existing = nullptr;
  State->ExistingCount = 0;
}

VOID ReleasePresentDevices(DEVICE_KIND_STATE *State) {
  if (State == nullptr) return;
  if (State->Present != nullptr) {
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

// The copy is shallow: pointers such as DevicePath still refer to the source record's data, and
// RemoveTrackedDevice frees only the record itself.
BOOT_DEVICE *CopyBootDevice(const BOOT_DEVICE *Device) {
  if (Device == nullptr) return nullptr;
  BOOT_DEVICE *Copy = static_cast<BOOT_DEVICE *>(AllocateCopyPool(sizeof(BOOT_DEVICE), Device));
  if (Copy != nullptr) {
    // The copied links still point into the source list; cleared, they let RemoveTrackedDevice
    // free an unlinked copy without touching that list's neighbours.
    Copy->Link.ForwardLink = nullptr;
    Copy->Link.BackLink = nullptr;
  }
  return Copy;
}

VOID AppendTrackedDevice(DEVICE_KIND Kind, BOOT_DEVICE *Copy) {
  LIST_ENTRY *Head = TrackedDevices(Kind);
  if (Head == nullptr || Copy == nullptr) return;
  // In an empty list the tail is the head itself, so the four link writes below need no special
  // case.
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
  if (Forward != nullptr && Back != nullptr) {
    Back->ForwardLink = Forward;
    Forward->BackLink = Back;
  }
  FreePool(Copy);
}

UINTN TrackedDeviceCount(DEVICE_KIND Kind) {
  UINTN Count = 0;
  // The walker's limit applies here too, so the result is at most INVENTORY_WALK_LIMIT; a bad kind
  // gives a null head and counts 0.
  BootDeviceWalker Walk(TrackedDevices(Kind));
  while (Walk.Next() != nullptr) ++Count;
  return Count;
}

VOID ResetDeviceCategoryState() {
  for (DEVICE_KIND Kind = 0; Kind < DEVICE_KIND_COUNT; ++Kind) {
    DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
    ReleaseExistingOptions(State);
    ReleasePresentDevices(State);
    BootDeviceWalker Walk(&State->Tracked);
    while (BOOT_DEVICE *Device = Walk.Next()) RemoveTrackedDevice(Device);
    InitTrackedHead(&State->Tracked);
    // Zero makes PresentCapacity report the minimum of 25 again.
    State->Capacity = 0;
  }
}
