#include "bootorder/device_options.h"

#include "bootmanager/legacy_options.h"
#include "bootmanager/pass_leftovers.h"
#include "bootmanager/unfinished_pass.h"
#include "bootmanager/variable_snapshot.h"
#include "bootorder/uefi_refresh.h"

#include "platform/guids.h"
#include "platform/hii.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_device_protocols.h"
#include "platform/trace.h"
#include "bootmanager/bbs_table.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"

namespace {

// Tag bits that survive a take-over (1, 2, 27-31) and an adoption in place (1, 2, 28-31).
constexpr UINT32 TAG_HIGH_BITS = 0xF0000000u;
constexpr UINT32 TAG_KEPT_ON_TAKEOVER = TAG_DEVICE_OPTION | TAG_HAS_BACKUP | TAG_BOOT_BLOCKED | TAG_HIGH_BITS;
constexpr UINT32 TAG_KEPT_ON_ADOPTION = TAG_DEVICE_OPTION | TAG_HAS_BACKUP | TAG_HIGH_BITS;

// Class of an option found present: removable block device, fixed block device, anything else.
constexpr UINT8 OPTION_CLASS_OTHER = 3;

// A device path taken into an option must leave room for the BBS node in the 16-bit path length.
constexpr UINTN DEVICE_OPTION_PATH_LIMIT = DEVICE_PATH_MAX_SIZE - 0x100;

// ---- Device-run state ---------------------------------------------------------------------

// What the run's decisions read of one entry's stored option, worked out once and kept while the
// pass's variable snapshot is open and the option (and, for BackupSettled, its backup) is not
// changed: the snapshot tells the run of every change of a copy (OnSnapshotChange). A run with
// most entries left alone by most devices then looks at each of them once per change instead of
// once per device.
struct ENTRY_FACTS {
  BOOLEAN Known;          // the fields below describe the option as stored now
  BOOLEAN Loaded;         // the option reads as a valid one
  BOOLEAN UefiPath;       // HasKindPath for DEVICE_KIND_UEFI
  BOOLEAN LegacyPath;     // HasKindPath for DEVICE_KIND_LEGACY
  BOOLEAN BootType;       // OptionType is LOAD_OPTION_TYPE_BOOT
  BOOLEAN Protected;      // IsProtectedDescription
  BOOLEAN PlatformOwned;  // IsPlatformAutomaticOption
  BOOLEAN BackupSettled;  // KeepBackupTag has nothing more to do for it
  UINT32 Tag;
  UINT64 PathNodes;       // DevicePathNodeBit of every node of its path; all bits when not known
};

struct SNAPSHOT_ENTRY {
  UINT16 OptionNumber;
  BOOLEAN Kept;
  ENTRY_FACTS Facts;
};

struct DEVICE_RUN {
  BOOLEAN Open;
  DEVICE_KIND Kind;
  SNAPSHOT_ENTRY *Snapshot;  // pool, SnapshotCount entries, one per option number
  UINTN SnapshotCount;
  BOOT_ORDER_LIST List;      // the kind's vendor list as read at opening
  UINT64 *ServedKeys;        // pool, ServedCapacity entries
  UINTN ServedCount;
  UINTN ServedCapacity;
  // Numbers whose content a device took over in this run: deleted by the final call, so that
  // their numbers are not handed out again within the run (a number deleted and written anew
  // would be two writes of one variable in one pass).
  UINT16 *Retired;           // pool, RetiredCapacity entries
  UINTN RetiredCount;
  UINTN RetiredCapacity;
  BOOLEAN Observing;         // OnSnapshotChange is registered: the entries' facts may be kept
};

// Module state: plain data, zero-initialised with the image.
DEVICE_RUN gRun;

// TakeOverOption with the user's record's TAG_BOOT_BLOCKED set to *Blocked (when not null) in the
// record written under the device's number.
EFI_STATUS TakeOverOptionBlocked(UINT16 Number, UINT16 From, const BOOT_DEVICE *Device, const BOOLEAN *Blocked);

using OptionRecord = LoadOptionRecord;

// A look at Boot#### of one number for a decision: the pass's snapshot parses each option once and
// answers every later look without a copy; outside a snapshot the option is read into a record of
// its own. The look is valid until the next write or delete of that option: anything that changes
// the option loads an OptionRecord of its own first.
class OptionLook {
 public:
  OptionLook() = default;
  OptionLook(const OptionLook &) = delete;
  OptionLook &operator=(const OptionLook &) = delete;

  EFI_STATUS Load(UINT16 Number) {
    Held_ = nullptr;
    View_ = nullptr;
    EFI_STATUS Status = PeekBootOption(Number, &Held_);
    if (Status == EFI_UNSUPPORTED) {
      Held_ = nullptr;
      Status = Own_.Load(Number);
      if (!EFI_ERROR(Status)) View_ = Own_.Get();
      return Status;
    }
    if (!EFI_ERROR(Status)) View_ = &Held_->Option;
    return Status;
  }
  const BOOT_LOAD_OPTION *Get() const { return View_; }
  const BOOT_LOAD_OPTION *operator->() const { return View_; }
  // FALSE only when the option's path certainly holds no node with this DevicePathNodeBit (0: a
  // node that is not known, which any path may hold).
  bool PathMayHold(UINT64 NodeBit) const { return NodeBit == 0 || (PathNodes() & NodeBit) != 0; }
  // The held option's node summary; all bits for a record read outside a snapshot.
  UINT64 PathNodes() const { return Held_ != nullptr ? Held_->PathNodes : ~0ull; }

 private:
  const HELD_LOAD_OPTION *Held_ = nullptr;
  const BOOT_LOAD_OPTION *View_ = nullptr;
  OptionRecord Own_;
};

// DevicePathLastNodeBit of a device's path: a path that contains the device's nodes as a run
// (DeviceMatches) holds that node.
UINT64 LastNodeBit(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DevicePathLastNodeBit(Path, DEVICE_PATH_MAX_SIZE); }

const CHAR16 *OrderListName(DEVICE_KIND Kind) {
  return Kind == DEVICE_KIND_UEFI ? ZQ_UEFI_BOOT_ORDER_NAME : ZQ_LEGACY_BOOT_ORDER_NAME;
}

// Whether the path type suits the kind: UEFI options have non-BBS paths, legacy options BBS paths.
bool HasKindPath(const BOOT_LOAD_OPTION *Option, DEVICE_KIND Kind) {
  if (Option->FilePath == nullptr) return false;
  return IsBbsDevicePath(Option->FilePath) == (Kind == DEVICE_KIND_LEGACY);
}

bool IsAdopted(UINT32 Tag) { return (Tag & TAG_VALID) != 0 && (Tag & TAG_DEVICE_OPTION) == 0; }

UINT16 LowKey(const BOOT_DEVICE *Device) { return static_cast<UINT16>(Device->Key); }

UINT32 DeviceTagBits(const BOOT_DEVICE *Device) {
  return SetTagDeviceKey(SetTagDeviceClass(0, Device->DeviceClass), LowKey(Device));
}

// The device's path size within the bound an option can carry; 0 when it is null, malformed or
// too long.
UINTN DevicePathOfDeviceSize(const BOOT_DEVICE *Device) {
  if (Device->DevicePath == nullptr) return 0;
  return DevicePathSizeBounded(Device->DevicePath, DEVICE_OPTION_PATH_LIMIT);
}

// The record of the device's own option under Number: HII name, the device's path (after the BBS
// node for the legacy kind), the kind's marker, the device tag, Attributes 0.
EFI_STATUS BuildDeviceOption(const BOOT_DEVICE *Device, DEVICE_KIND Kind, UINTN Number, BOOT_LOAD_OPTION *Option) {
  PoolPtr<CHAR16> Name(HiiGetStringInPlatformLanguage(Device->HiiHandle, Device->NameId));
  if (!Name) return EFI_NOT_FOUND;
  const UINTN PathSize = DevicePathOfDeviceSize(Device);
  if (PathSize == 0) return EFI_INVALID_PARAMETER;

  PoolBuffer Path;
  const UINT8 *Marker = AUTO_OPTION_MARKER;
  UINT32 MarkerSize = AUTO_OPTION_MARKER_SIZE;
  UINT8 LegacyMarker[LEGACY_OPTION_MARKER_SIZE];
  if (Kind == DEVICE_KIND_LEGACY) {
    if (!Path.Allocate(LEGACY_BBS_NODE_SIZE + PathSize)) return EFI_OUT_OF_RESOURCES;
    CopyMem(Path.Data(), LEGACY_BBS_NODE_TEMPLATE, LEGACY_BBS_NODE_SIZE);
    CopyMem(Path.Data() + LEGACY_BBS_NODE_SIZE, Device->DevicePath, PathSize);
    WriteUnaligned16(LegacyMarker, LEGACY_OPTION_MARKER);
    Marker = LegacyMarker;
    MarkerSize = LEGACY_OPTION_MARKER_SIZE;
  } else {
    if (!Path.Allocate(PathSize)) return EFI_OUT_OF_RESOURCES;
    CopyMem(Path.Data(), Device->DevicePath, PathSize);
  }
  const BOOT_OPTION_TRAILER Trailer = {MakeDeviceTag(LowKey(Device), Device->DeviceClass), BOOT_OPTION_SIGNATURE};
  return InitializeLoadOption(Option, Number, LOAD_OPTION_TYPE_BOOT, 0, Name.Get(),
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.Data()), Marker, MarkerSize,
                              &Trailer);
}

// ---- Snapshot and served keys ---------------------------------------------------------------

SNAPSHOT_ENTRY *FindSnapshotEntry(UINT16 Number) {
  for (UINTN i = 0; i < gRun.SnapshotCount; ++i)
    if (gRun.Snapshot[i].OptionNumber == Number) return &gRun.Snapshot[i];
  return nullptr;
}

VOID DropSnapshotEntry(UINTN Index) {
  if (Index >= gRun.SnapshotCount) return;
  for (UINTN i = Index + 1; i < gRun.SnapshotCount; ++i) gRun.Snapshot[i - 1] = gRun.Snapshot[i];
  --gRun.SnapshotCount;
}

// A change of a held copy: the facts of the option (Boot####) or of its backup ("Boot%08x" in the
// vendor namespace) are worked out again at the next look; every copy gone (null): all of them.
VOID OnSnapshotChange(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!gRun.Open) return;
  if (Name == nullptr || Guid == nullptr) {
    for (UINTN i = 0; i < gRun.SnapshotCount; ++i) gRun.Snapshot[i].Facts.Known = FALSE;
    return;
  }
  if (!IsHeldOptionVariable(Name, Guid)) return;
  const bool Backup = CompareMem(Guid, &gVendorVariableGuid, sizeof(EFI_GUID)) == 0;
  // The digits after "Boot": four of an option, eight of a backup (whose number is the low four).
  const CHAR16 *Digits = Name + 4 + (Backup ? 4 : 0);
  if (Backup && (Name[4] != u'0' || Name[5] != u'0' || Name[6] != u'0' || Name[7] != u'0')) return;
  UINT32 Number = 0;
  for (UINTN i = 0; i < 4; ++i) {
    const CHAR16 C = Digits[i];
    const UINT32 V = C <= u'9' ? C - u'0' : (C | 0x20) - u'a' + 10;
    Number = Number * 16 + V;
  }
  SNAPSHOT_ENTRY *E = FindSnapshotEntry(static_cast<UINT16>(Number));
  if (E == nullptr) return;
  if (Backup)
    E->Facts.BackupSettled = FALSE;
  else
    E->Facts.Known = FALSE;
}

// The entry's facts, worked out again when they are not known (always outside a snapshot, where
// no change is reported).
const ENTRY_FACTS &FactsOf(SNAPSHOT_ENTRY *E) {
  ENTRY_FACTS &F = E->Facts;
  if (F.Known && gRun.Observing && IsVariableSnapshotOpen()) return F;
  ZeroMem(&F, sizeof(F));
  F.PathNodes = ~0ull;
  OptionLook O;
  if (!EFI_ERROR(O.Load(E->OptionNumber))) {
    F.Loaded = TRUE;
    F.UefiPath = HasKindPath(O.Get(), DEVICE_KIND_UEFI);
    F.LegacyPath = HasKindPath(O.Get(), DEVICE_KIND_LEGACY);
    F.BootType = O->OptionType == LOAD_OPTION_TYPE_BOOT;
    F.Protected = IsProtectedDescription(O.Get());
    F.PlatformOwned = IsPlatformAutomaticOption(O.Get());
    F.Tag = O->Tag;
    F.PathNodes = O.PathNodes();
  }
  // Reading the option may have filled the snapshot (a change reported above): the facts are those
  // of the option as it now stands. Only facts found inside a snapshot are kept: outside one no
  // change is reported.
  F.Known = gRun.Observing && IsVariableSnapshotOpen() ? TRUE : FALSE;
  return F;
}

bool HasKindPathFact(const ENTRY_FACTS &F, DEVICE_KIND Kind) {
  return Kind == DEVICE_KIND_UEFI ? F.UefiPath != FALSE : F.LegacyPath != FALSE;
}

bool MayHoldNode(const ENTRY_FACTS &F, UINT64 NodeBit) { return NodeBit == 0 || (F.PathNodes & NodeBit) != 0; }

bool IsServedKey(UINT64 Key) {
  for (UINTN i = 0; i < gRun.ServedCount; ++i)
    if (gRun.ServedKeys[i] == Key) return true;
  return false;
}

// Makes room for one more served key. Called before a device's work begins, so that a device
// whose key could not be remembered is left alone as a whole: a served device whose key were
// lost would keep its tracked copy past the final call and be taken for unserved by later entries.
bool ReserveServedKey() {
  if (gRun.ServedCount < gRun.ServedCapacity) return true;
  const UINTN Capacity = gRun.ServedCapacity == 0 ? 8 : gRun.ServedCapacity * 2;
  UINT64 *Grown = static_cast<UINT64 *>(AllocatePool(Capacity * sizeof(UINT64)));
  if (Grown == nullptr) return false;
  if (gRun.ServedKeys != nullptr) CopyMem(Grown, gRun.ServedKeys, gRun.ServedCount * sizeof(UINT64));
  FreePool(gRun.ServedKeys);
  gRun.ServedKeys = Grown;
  gRun.ServedCapacity = Capacity;
  return true;
}

// Room was reserved by ReserveServedKey for the device being served.
VOID AddServedKey(UINT64 Key) {
  if (IsServedKey(Key) || gRun.ServedCount >= gRun.ServedCapacity) return;
  gRun.ServedKeys[gRun.ServedCount++] = Key;
}

bool IsRetired(UINT16 Number) {
  for (UINTN i = 0; i < gRun.RetiredCount; ++i)
    if (gRun.Retired[i] == Number) return true;
  return false;
}

// Remembers a taken-over number for the final call; FALSE when there is no room (the caller then
// deletes it at once).
bool RetireAtFinalCall(UINT16 Number) {
  if (!gRun.Open) return false;
  if (IsRetired(Number)) return true;
  if (gRun.RetiredCount == gRun.RetiredCapacity) {
    const UINTN Capacity = gRun.RetiredCapacity == 0 ? 8 : gRun.RetiredCapacity * 2;
    UINT16 *Grown = static_cast<UINT16 *>(AllocatePool(Capacity * sizeof(UINT16)));
    if (Grown == nullptr) return false;
    if (gRun.Retired != nullptr) CopyMem(Grown, gRun.Retired, gRun.RetiredCount * sizeof(UINT16));
    FreePool(gRun.Retired);
    gRun.Retired = Grown;
    gRun.RetiredCapacity = Capacity;
  }
  gRun.Retired[gRun.RetiredCount++] = Number;
  return true;
}

VOID CloseRun() {
  if (gRun.Observing) RemoveSnapshotObserver(OnSnapshotChange);
  FreePool(gRun.Snapshot);
  FreePool(gRun.ServedKeys);
  FreePool(gRun.Retired);
  ZeroMem(&gRun, sizeof(gRun));
}

// Opens the run: the snapshot of the boot options, the removal of adopted options that are
// inactive and whose device is gone (UEFI kind), and the kind's vendor list.
EFI_STATUS OpenRun(DEVICE_KIND Kind) {
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  SNAPSHOT_ENTRY *Snapshot = nullptr;
  UINTN Taken = 0;
  if (Count != 0) {
    Snapshot = static_cast<SNAPSHOT_ENTRY *>(AllocateZeroPool(Count * sizeof(SNAPSHOT_ENTRY)));
    if (Snapshot == nullptr) {
      ReleaseLoadOptionArray(Options, Count);
      return EFI_NOT_FOUND;
    }
  }
  for (UINTN i = 0; i < Count; ++i) {
    // BootNext may name an option that BootOrder lists too: one entry per number.
    const UINT16 Number = static_cast<UINT16>(Options[i].OptionNumber);
    bool Seen = false;
    for (UINTN j = 0; j < Taken && !Seen; ++j) Seen = Snapshot[j].OptionNumber == Number;
    if (!Seen) Snapshot[Taken++] = SNAPSHOT_ENTRY{Number, FALSE};
  }

  if (Kind == DEVICE_KIND_UEFI) {
    for (UINTN i = 0; i < Count; ++i) {
      BOOT_LOAD_OPTION *O = &Options[i];
      bool Earlier = false;  // BootNext's record repeats a BootOrder entry
      for (UINTN j = 0; j < i && !Earlier; ++j) Earlier = Options[j].OptionNumber == O->OptionNumber;
      if (Earlier) continue;
      if (!HasKindPath(O, DEVICE_KIND_UEFI) || !IsAdopted(O->Tag) || (O->Attributes & LOAD_OPTION_ACTIVE) != 0) {
        continue;
      }
      if (IsProtectedDescription(O)) continue;
      BOOLEAN Present = FALSE;
      IsOptionPresent(O, &Present);
      if (Present) continue;
      const UINT16 Number = static_cast<UINT16>(O->OptionNumber);
      RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
      DeleteBootOptionVariable(Number);
    }
  }
  ReleaseLoadOptionArray(Options, Count);

  // A list that was never written (the first boot) is an empty one: the devices get their options
  // in the boot that first sees them, not one boot later. A list that cannot be read otherwise
  // keeps the run closed.
  const EFI_STATUS ListStatus = ReadBootOrderList(OrderListName(Kind), &gRun.List);
  if (ListStatus == EFI_NOT_FOUND) {
    ZeroMem(&gRun.List, sizeof(gRun.List));
  } else if (EFI_ERROR(ListStatus)) {
    FreePool(Snapshot);
    ZeroMem(&gRun.List, sizeof(gRun.List));
    return EFI_NOT_FOUND;
  }
  gRun.Open = TRUE;
  gRun.Kind = Kind;
  gRun.Snapshot = Snapshot;
  gRun.SnapshotCount = Taken;
  gRun.Observing = AddSnapshotObserver(OnSnapshotChange);
  return EFI_SUCCESS;
}

// ---- Find or create ---------------------------------------------------------------------------

bool AcceptsUefiOption(const BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device);
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// The platform's own automatic option for a UEFI device (bootorder/uefi_refresh.h), listed in
// BootOrder: the first of the snapshot whose path is the device's own, else the first whose path
// is on the device, that the device accepts. The exact path goes first because a network card's
// platform options nest (the HTTP option's path is the IPv4 one followed by Uri()): taking the
// first one on the device would follow BootOrder, which the pass itself reorders, and the device
// would change options from one boot to the next. Returns its number, or LOAD_OPTION_NUMBER_NONE.
UINTN PlatformOptionOfDevice(const BOOT_DEVICE *Device) {
  const UINT64 DeviceNodeBit = LastNodeBit(Device->DevicePath);
  for (int Exact = 1; Exact >= 0; --Exact) {
    for (UINTN i = 0; i < gRun.SnapshotCount; ++i) {
      const ENTRY_FACTS &F = FactsOf(&gRun.Snapshot[i]);
      if (!F.Loaded || !F.UefiPath || !F.PlatformOwned || !MayHoldNode(F, DeviceNodeBit)) continue;
      OptionLook O;
      if (EFI_ERROR(O.Load(gRun.Snapshot[i].OptionNumber))) continue;
      if (Exact != 0 && !SamePath(Device->DevicePath, O->FilePath)) continue;
      if (!DeviceMatches(Device->DevicePath, O->FilePath, FALSE) || !AcceptsUefiOption(O.Get(), Device)) continue;
      gRun.Snapshot[i].Kept = TRUE;
      return gRun.Snapshot[i].OptionNumber;
    }
  }
  return LOAD_OPTION_NUMBER_NONE;
}

// Options of the device that the vendor list still names but BootOrder no longer lists (the
// platform's boot manager takes inactive options of this kind out of BootOrder): once the
// platform's own option serves the device they are duplicates that nothing boots, and go.
VOID DeleteUnlistedDeviceOptions(const BOOT_DEVICE *Device) {
  for (UINTN i = 0; i < gRun.List.EntryCount(); ++i) {
    const UINT16 Entry = gRun.List.EntryAt(i);
    if (FindSnapshotEntry(Entry) != nullptr) continue;
    OptionLook O;
    if (EFI_ERROR(O.Load(Entry))) continue;
    if ((O->Tag & TAG_VALID) == 0 || GetTagDeviceKey(O->Tag) != LowKey(Device) || IsPlatformAutomaticOption(O.Get()))
      continue;
    TraceInfo("delete: Boot%04x \"%s\" of device 0x%lx: not in BootOrder, and the platform's own option serves the "
              "device", Entry, O->Description, Device->Key);
    DeleteBootOptionVariable(Entry);
  }
}

EFI_STATUS FindOrCreateOption(const BOOT_DEVICE *Device, DEVICE_KIND Kind, UINT16 *Number) {
  // The platform's own automatic option for the device serves it as it stands: an option of ours
  // beside it is one that the platform's boot manager takes out of BootOrder again (it is
  // inactive), so that every boot would make another.
  if (Kind == DEVICE_KIND_UEFI) {
    const UINTN Platform = PlatformOptionOfDevice(Device);
    if (Platform != LOAD_OPTION_NUMBER_NONE) {
      *Number = static_cast<UINT16>(Platform);
      TraceInfo("use: Boot%04x for device 0x%lx (%s); rule: the platform's own automatic option of the device serves "
                "it as it stands", *Number, Device->Key, Device->CategoryName);
      DeleteUnlistedDeviceOptions(Device);
      return EFI_SUCCESS;
    }
  }
  // An option of the snapshot that already carries the device's key.
  for (UINTN i = 0; i < gRun.SnapshotCount; ++i) {
    const ENTRY_FACTS &F = FactsOf(&gRun.Snapshot[i]);
    if (!F.Loaded || !HasKindPathFact(F, Kind) || (F.Tag & TAG_VALID) == 0 || GetTagDeviceKey(F.Tag) != LowKey(Device))
      continue;
    gRun.Snapshot[i].Kept = TRUE;
    *Number = gRun.Snapshot[i].OptionNumber;
    return EFI_SUCCESS;
  }
  // An entry of the vendor list that carries the key.
  for (UINTN i = 0; i < gRun.List.EntryCount(); ++i) {
    const UINT16 Entry = gRun.List.EntryAt(i);
    if (IsRetired(Entry)) continue;  // its content now stands under a device's number
    OptionLook O;
    if (EFI_ERROR(O.Load(Entry))) continue;
    if ((O->Tag & TAG_VALID) == 0 || GetTagDeviceKey(O->Tag) != LowKey(Device)) continue;
    if (SNAPSHOT_ENTRY *S = FindSnapshotEntry(Entry)) S->Kept = TRUE;
    *Number = Entry;
    return EFI_SUCCESS;
  }
  // A device of the same key tracked earlier in this boot.
  BootDeviceWalker Walk(TrackedDevices(Kind));
  while (const BOOT_DEVICE *Tracked = Walk.Next()) {
    if (Tracked->Key == Device->Key) {
      *Number = Tracked->OptionNumber;
      return EFI_SUCCESS;
    }
  }
  // The device's option that a pass cut short stored before it listed it: listed again under its
  // number, as the cut pass would have listed it (pass_leftovers.h).
  UINT16 Leftover = 0;
  if (FinishingCutShortPass() && FindLeftoverOfDevice(LowKey(Device), Kind == DEVICE_KIND_LEGACY, &Leftover)) {
    const EFI_STATUS Listed = AddOptionToOrder(EFI_BOOT_ORDER_VARIABLE_NAME, Leftover, LOAD_OPTION_POSITION_LAST);
    if (!EFI_ERROR(Listed) || Listed == EFI_ALREADY_STARTED) {
      *Number = Leftover;
      TraceInfo("use: Boot%04x for device 0x%lx (%s): stored for it by a pass that was cut short", *Number,
                Device->Key, Device->CategoryName);
      return EFI_SUCCESS;
    }
  }
  // A new option, appended to BootOrder.
  OptionRecord New;
  EFI_STATUS Status = BuildDeviceOption(Device, Kind, LOAD_OPTION_NUMBER_NONE, New.Get());
  if (EFI_ERROR(Status)) return Status;
  Status = AddLoadOptionVariable(New.Get(), LOAD_OPTION_POSITION_LAST);
  if (EFI_ERROR(Status)) return TraceStatus(Status, "create: option for device 0x%lx (%s)", Device->Key, Device->CategoryName);
  *Number = static_cast<UINT16>(New->OptionNumber);
  TraceInfo("create: Boot%04x \"%s\" for device 0x%lx (%s): no option carries its key", *Number, New->Description,
            Device->Key, Device->CategoryName);
  return EFI_SUCCESS;
}

// ---- Adoption pass ----------------------------------------------------------------------------

// Whether a UEFI option is present with a class that the device covers.
bool AcceptsUefiOption(const BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device) {
  BOOLEAN Present = FALSE;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = IsOptionPresent(Option, &Present);
  if (!Present) return false;
  UINT8 Class = OPTION_CLASS_OTHER;
  if (BlockIo != nullptr) {
    const bool Removable = BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
    Class = Removable ? DEVICE_CLASS_REMOVABLE_BLOCK : DEVICE_CLASS_FIXED_BLOCK;
  }
  if (IsAdopted(Option->Tag) && GetTagDeviceClass(Option->Tag) != Class) return false;
  return (Device->DeviceClass & Class) == Class;
}

// After a restore: the current Boot#### of Number goes to the backup, and the option as it was
// before the restore is written back under Number with the current tag plus TAG_HAS_BACKUP.
VOID BackUpAgain(UINT16 Number, BOOT_LOAD_OPTION *PreRestore) {
  if (EFI_ERROR(BackUpOption(Number))) return;
  OptionRecord Current;
  if (EFI_ERROR(Current.Load(Number))) return;
  PreRestore->OptionNumber = Number;
  PreRestore->Tag = Current->Tag | TAG_HAS_BACKUP;
  WriteLoadOptionVariable(PreRestore);
}

// The entry From (content Stored) as a restore of its backup followed by BackUpAgain would leave
// it: the same content with the backup's tag plus TAG_HAS_BACKUP. One write at most, none when the
// tag is already that; nothing when the backup is not a readable option (it would not restore).
// TRUE when a later call for the same option and backup would do nothing: the backup is absent or
// no option, the tag is already that, or it was written.
bool KeepBackupTag(UINT16 From, UINT32 StoredTag) {
  UINT32 BackupTag = 0;
  CHAR16 BackupName[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(From, BackupName);
  const HELD_LOAD_OPTION *Held = nullptr;
  EFI_STATUS Read = PeekLoadOptionVariable(BackupName, &gVendorVariableGuid, &Held);
  if (Read == EFI_UNSUPPORTED) {
    OptionRecord Backup;
    Read = ReadOptionBackup(From, Backup.Get());
    BackupTag = Backup->Tag;
  } else if (!EFI_ERROR(Read)) {
    BackupTag = Held->Option.Tag;
  }
  if (EFI_ERROR(Read)) return Read == EFI_NOT_FOUND || Read == EFI_INVALID_PARAMETER;
  const UINT32 Tag = BackupTag | TAG_HAS_BACKUP;
  if (StoredTag == Tag) return true;
  OptionRecord Stored;
  if (EFI_ERROR(Stored.Load(From))) return false;
  Stored->Tag = Tag;
  return !EFI_ERROR(WriteLoadOptionVariable(Stored.Get()));
}

// Marks a user option as adopted for the device without taking it over: TAG_VALID with the
// device's key and class, unblocked, inactive.
VOID AdoptInPlace(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device) {
  const UINT32 Tag = Option->Tag;
  const UINT32 Attributes = Option->Attributes;
  Option->Tag = (Tag & TAG_KEPT_ON_ADOPTION) | TAG_VALID | DeviceTagBits(Device);
  Option->Attributes = Attributes & ~LOAD_OPTION_ACTIVE;
  TraceInfo("adopt: Boot%04x \"%s\" tagged for device 0x%lx and made inactive: its path is on the device, "
            "which another option already serves", static_cast<UINT32>(Option->OptionNumber), Option->Description, Device->Key);
  WriteLoadOptionVariable(Option);
  Option->Tag = Tag;
  Option->Attributes = Attributes;
}

// One snapshot entry against the device D served by Number. TRUE when the entry left the snapshot.
// DeviceNodeBit is LastNodeBit(Device->DevicePath): an entry whose path lacks that node does not
// match the device, which is known without comparing the paths.
bool AdoptSnapshotEntry(UINTN Index, const BOOT_DEVICE *Device, UINT16 Number, DEVICE_KIND Kind,
                        const BBS_TABLE_VIEW *BbsTable, UINT64 DeviceNodeBit) {
  const UINT16 From = gRun.Snapshot[Index].OptionNumber;
  bool Accepted = false;
  bool Refresh = false;
  bool RestoreCase = false;
  {
    // Most entries are settled by what is known of them: the early answers below, and a path that
    // lacks the device's last node (no match, so the device leaves the entry alone).
    SNAPSHOT_ENTRY *E = &gRun.Snapshot[Index];
    const ENTRY_FACTS &Facts = FactsOf(E);
    if (!Facts.Loaded || Facts.Protected || !Facts.BootType || Facts.PlatformOwned) return false;
    const UINT32 Tag = Facts.Tag;
    RestoreCase = (Tag & TAG_HAS_BACKUP) != 0;
    if ((Tag & TAG_DEVICE_OPTION) != 0 && (Facts.LegacyPath || !RestoreCase)) return false;
    if (!HasKindPathFact(Facts, Kind) || !MayHoldNode(Facts, DeviceNodeBit)) {
      if (RestoreCase && !Facts.BackupSettled && KeepBackupTag(From, Tag) && E->Facts.Known)
        E->Facts.BackupSettled = TRUE;
      return false;
    }
  }
  {
    // What the device does with the entry is decided on its content as stored, looked at in
    // place: most entries of a run are left alone by most devices.
    OptionLook L;
    if (EFI_ERROR(L.Load(From))) return false;
    if (IsProtectedDescription(L.Get()) || L->OptionType != LOAD_OPTION_TYPE_BOOT) return false;
    // The platform's own automatic option stays its own (bootorder/uefi_refresh.h).
    if (IsPlatformAutomaticOption(L.Get())) return false;

    const UINT32 Tag = L->Tag;
    const bool Bbs = L->FilePath != nullptr && IsBbsDevicePath(L->FilePath);
    RestoreCase = (Tag & TAG_HAS_BACKUP) != 0;
    if ((Tag & TAG_DEVICE_OPTION) != 0 && (Bbs || !RestoreCase)) return false;

    const bool PathMatches = HasKindPath(L.Get(), Kind) && L.PathMayHold(DeviceNodeBit) &&
                             DeviceMatches(Device->DevicePath, L->FilePath, FALSE);
    if (PathMatches) {
      UINT8 Class = OPTION_CLASS_OTHER;
      Accepted = Kind == DEVICE_KIND_UEFI ? AcceptsUefiOption(L.Get(), Device)
                                          : AcceptsLegacyOption(L.Get(), Device, BbsTable, &Class);
    }
    Refresh = !Accepted && PathMatches && static_cast<UINT64>(GetTagDeviceKey(Tag)) == Device->Key &&
              GetTagDeviceClass(Tag) == Device->DeviceClass;
    if (!Accepted && !Refresh) {
      // The device leaves the entry alone: restoring its backup and backing it up again would store
      // the same two variables once more (four writes per device and entry). Only their one lasting
      // effect is kept, the backup's tag on the entry.
      if (RestoreCase) KeepBackupTag(From, Tag);
      return false;
    }
  }
  // The entry is changed: a record of its own, with the content the decision was made on.
  OptionRecord F;
  if (EFI_ERROR(F.Load(From))) return false;
  const UINT32 Tag = F->Tag;

  bool Restored = false;
  UINT16 Restore = From;
  if (RestoreCase) Restored = !EFI_ERROR(RestoreOptionFromBackup(From));

  bool Dropped = false;
  if (!Accepted) {
    {
      if (RefreshDeviceOption(Device, F.Get(), Kind)) {
        DropSnapshotEntry(Index);
        Dropped = true;
      } else {
        gRun.Snapshot[Index].Kept = TRUE;
      }
    }
  } else {
    const BOOLEAN Blocked = Device->DeviceEnabled ? FALSE : TRUE;
    // An entry that is taken over gets its blocked bit in the record written under the device's
    // number: its own variable, deleted at the run's end, is not written for it first.
    const bool TakesOver = !IsServedKey(Device->Key) && From != Number;
    if (!TakesOver) SetBootBlocked(From, Blocked);
    SetBootBlocked(Number, Blocked);
    if (IsServedKey(Device->Key)) {
      if ((Tag & TAG_VALID) == 0) AdoptInPlace(F.Get(), Device);
      gRun.Snapshot[Index].Kept = TRUE;
    } else {
      const EFI_STATUS TakeOver = TakesOver ? TakeOverOptionBlocked(Number, From, Device, &Blocked) : EFI_ABORTED;
      if (TakesOver && EFI_ERROR(TakeOver)) SetBootBlocked(From, Blocked);
      if (!EFI_ERROR(TakeOver)) {
        TraceInfo("take-over: Boot%04x \"%s\" -> Boot%04x of device 0x%lx (%s); rule: a user option whose path is "
                  "on a managed device of a class it serves becomes the device's option", From, F->Description, Number,
                  Device->Key, Device->CategoryName);
        DropSnapshotEntry(Index);
        Dropped = true;
        Restore = Number;
      }
      AddServedKey(Device->Key);
    }
  }

  if (Restored) BackUpAgain(Restore, F.Get());
  return Dropped;
}

VOID AdoptionPass(const BOOT_DEVICE *Device, UINT16 Number, DEVICE_KIND Kind, const BBS_TABLE_VIEW *BbsTable) {
  const UINT64 DeviceNodeBit = LastNodeBit(Device->DevicePath);
  for (UINTN i = 0; i < gRun.SnapshotCount;) {
    if (!AdoptSnapshotEntry(i, Device, Number, Kind, BbsTable, DeviceNodeBit)) ++i;
  }
}

// ---- Final call -------------------------------------------------------------------------------

EFI_STATUS FinishRun(DEVICE_KIND Kind) {
  if (!gRun.Open) return EFI_NOT_FOUND;
  if (gRun.Kind != Kind) return EFI_INVALID_PARAMETER;
  // A device option nobody kept goes, unless the pass lost work: then its device may be one the
  // run never got to (a copy or the run's own memory that could not be allocated).
  const BOOLEAN Whole = !TrackedPassLostWork();
  for (UINTN i = 0; i < gRun.SnapshotCount && Whole; ++i) {
    if (gRun.Snapshot[i].Kept) continue;
    const UINT16 Number = gRun.Snapshot[i].OptionNumber;
    OptionRecord O;
    if (EFI_ERROR(O.Load(Number))) continue;
    if ((O->Tag & TAG_VALID) == 0 || !HasKindPath(O.Get(), Kind) || IsProtectedDescription(O.Get())) continue;
    if (EFI_ERROR(DeleteBootOptionVariable(Number))) continue;
    RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
  }
  // The old places of taken-over content (BootOrder no longer names them).
  for (UINTN r = 0; r < gRun.RetiredCount; ++r) DeleteBootOptionVariable(gRun.Retired[r]);
  for (UINTN k = 0; k < gRun.ServedCount; ++k) {
    BootDeviceWalker Walk(TrackedDevices(Kind));
    while (BOOT_DEVICE *Tracked = Walk.Next()) {
      if (Tracked->Key == gRun.ServedKeys[k]) RemoveTrackedDevice(Tracked);
    }
  }
  CloseRun();
  return EFI_SUCCESS;
}

// ---- EnsureDeviceOptions helpers ------------------------------------------------------------

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == nullptr || B == nullptr) return A == B;
  const UINTN SizeA = DevicePathSizeBounded(A, DEVICE_PATH_MAX_SIZE);
  const UINTN SizeB = DevicePathSizeBounded(B, DEVICE_PATH_MAX_SIZE);
  return SizeA == SizeB && CompareMem(A, B, SizeA) == 0;
}

bool IsAlreadyTracked(const BOOT_DEVICE *Device, DEVICE_KIND Kind) {
  BootDeviceWalker Walk(TrackedDevices(Kind));
  while (const BOOT_DEVICE *Tracked = Walk.Next()) {
    if (Tracked->Key == Device->Key && Tracked->DeviceClass == Device->DeviceClass &&
        SamePath(Tracked->DevicePath, Device->DevicePath)) {
      return true;
    }
  }
  return false;
}

bool IsListedInVendorList(const CHAR16 *Name, UINT16 Number) {
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(Name, &List))) return false;
  return List.FindEntry(Number) >= 0;
}

bool IsTrackedOptionOfKey(DEVICE_KIND Kind, UINT64 Key, UINT16 Number) {
  BootDeviceWalker Walk(TrackedDevices(Kind));
  while (const BOOT_DEVICE *Tracked = Walk.Next()) {
    if (Tracked->Key == Key && Tracked->OptionNumber == Number) return true;
  }
  return false;
}

// ---- Legacy matching ------------------------------------------------------------------------

}  // namespace

// ---- Operations -------------------------------------------------------------------------------

EFI_STATUS SetBootBlocked(UINT16 OptionNumber, BOOLEAN Blocked) {
  OptionRecord O;
  if (EFI_ERROR(O.Load(OptionNumber))) return EFI_NOT_FOUND;
  const bool IsBlocked = (O->Tag & TAG_BOOT_BLOCKED) != 0;
  if (IsBlocked == (Blocked != FALSE)) return EFI_SUCCESS;  // unchanged: no write
  O->Tag = Blocked ? (O->Tag | TAG_BOOT_BLOCKED) : (O->Tag & ~TAG_BOOT_BLOCKED);
  return WriteLoadOptionVariable(O.Get());
}

BOOLEAN RefreshDeviceOption(const BOOT_DEVICE *Device, const BOOT_LOAD_OPTION *Option, DEVICE_KIND Kind) {
  if (Device == nullptr || Option == nullptr || Kind >= DEVICE_KIND_COUNT) return FALSE;
  if ((Option->Tag & TAG_VALID) == 0) return TRUE;
  const UINT16 Number = static_cast<UINT16>(Option->OptionNumber);
  const bool StillListed = IsListedInVendorList(ZQ_UEFI_BOOT_ORDER_NAME, Number) ||
                           IsListedInVendorList(ZQ_LEGACY_BOOT_ORDER_NAME, Number) ||
                           IsTrackedOptionOfKey(Kind, Device->Key, Number);
  if (StillListed) {
    // The new content is built first: without a name or path the option stays as it is.
    // It replaces the stored one in one write (none when the bytes are the same).
    OptionRecord Fresh;
    if (EFI_ERROR(BuildDeviceOption(Device, Kind, Number, Fresh.Get()))) return FALSE;
    WriteLoadOptionVariable(Fresh.Get());
    TraceInfo("refresh: Boot%04x \"%s\" rewritten from device 0x%lx: still listed, no longer accepted as is", Number,
              Fresh->Description, Device->Key);
    return FALSE;
  }
  if (EFI_ERROR(DeleteBootOptionVariable(Number))) return FALSE;
  RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
  TraceInfo("delete: Boot%04x \"%s\": tagged for device 0x%lx, no longer accepted and listed nowhere", Number,
            Option->Description, Device->Key);
  return TRUE;
}

EFI_STATUS TakeOverOption(UINT16 Number, UINT16 From, const BOOT_DEVICE *Device) {
  return TakeOverOptionBlocked(Number, From, Device, nullptr);
}

namespace {

EFI_STATUS TakeOverOptionBlocked(UINT16 Number, UINT16 From, const BOOT_DEVICE *Device, const BOOLEAN *Blocked) {
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  // The user's option is read first, so that an unreadable one leaves the device's option alone.
  OptionRecord User;
  EFI_STATUS Status = User.Load(From);
  if (EFI_ERROR(Status)) return Status;
  if (Blocked != nullptr) User->Tag = *Blocked ? (User->Tag | TAG_BOOT_BLOCKED) : (User->Tag & ~TAG_BOOT_BLOCKED);

  User->Tag = (User->Tag & TAG_KEPT_ON_TAKEOVER) | TAG_VALID | DeviceTagBits(Device);
  User->Attributes |= LOAD_OPTION_ACTIVE;
  User->OptionNumber = Number;

  // The device's own record is kept as the backup. When the device's number holds the user's
  // content already (a take-over that a reset cut short wrote it), the backup written then holds
  // the device's record: it is not overwritten with a copy of the user's content.
  OptionRecord Own;
  if (!EFI_ERROR(Own.Load(Number)) && (Own->Tag & (TAG_VALID | TAG_DEVICE_OPTION)) == (TAG_VALID | TAG_DEVICE_OPTION)) {
    const bool Holds =
        Own->Attributes == User->Attributes && Own->Tag == User->Tag && FindLoadOption(User.Get(), Own.Get(), 1) == 0;
    if (!Holds) {
      Status = BackUpOption(Number);
      if (EFI_ERROR(Status)) return Status;
    }
  }

  // The user's option is written under the device's number before its own number goes, so that a
  // power cut between the two leaves it stored (twice at worst), never lost. A BootNext naming it
  // follows it: the operating system's one-time boot request still names the same content.
  Status = WriteLoadOptionVariable(User.Get());
  if (EFI_ERROR(Status)) return Status;
  UINT16 Next = 0;
  if (ReadBootNext(&Next) && Next == From) {
    Status = WriteBootNext(Number);
    if (EFI_ERROR(Status)) return Status;  // BootNext still names From, which stays stored
  }

  // BootOrder stops naming the old number before its variable goes. Within a device run the
  // variable goes at the run's final call (its number is then not handed out again in this run).
  // An unlisted old copy left by a reset is deleted by the next pass (pass_leftovers.h).
  RemoveOptionFromOrder(From, LOAD_OPTION_TYPE_BOOT);
  if (RetireAtFinalCall(From)) return EFI_SUCCESS;
  return DeleteBootOptionVariable(From);
}

}  // namespace

BOOLEAN AcceptsLegacyOption(const BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device,
                            const BBS_TABLE_VIEW *BbsTable, UINT8 *Class) {
  if (Option == nullptr || Device == nullptr || Class == nullptr || Option->FilePath == nullptr) return FALSE;
  if (!IsBbsDevicePath(Option->FilePath) || !DeviceMatches(Device->DevicePath, Option->FilePath, FALSE)) return FALSE;
  if (BbsTable == nullptr || BbsTable->Entries == nullptr) return FALSE;
  const UINT16 Index = BbsIndexOfOption(Option);
  UINT8 Wanted = *Class;
  if (!MatchesBbsEntry(BbsTable, Index, Device, &Wanted)) return FALSE;
  if (IsPciLocatedBbsIndex(Index) && !PciFunctionOfBbsEntryMatches(BbsTable->Entries[Index], Option->FilePath, FALSE)) {
    return FALSE;
  }
  if (IsAdopted(Option->Tag) && (Device->DeviceClass & Wanted) != Wanted) return FALSE;
  if (!Device->DeviceEnabled || (Device->DeviceClass & Wanted) != Wanted) return FALSE;
  *Class = Wanted;
  return TRUE;
}

EFI_STATUS EnsureOptionForDevice(const BOOT_DEVICE *Device, UINT16 *OptionNumber, DEVICE_KIND Kind,
                                 const BBS_TABLE_VIEW *BbsTable, DEVICE_OPTION_CALL Call) {
  if (Kind >= DEVICE_KIND_COUNT) return EFI_INVALID_PARAMETER;
  if (Call == DEVICE_OPTION_FINAL) return FinishRun(Kind);
  if (Call != DEVICE_OPTION_PER_DEVICE || Device == nullptr || OptionNumber == nullptr) return EFI_INVALID_PARAMETER;
  if (gRun.Open && gRun.Kind != Kind) return EFI_INVALID_PARAMETER;
  if (!gRun.Open && EFI_ERROR(OpenRun(Kind))) return EFI_NOT_FOUND;
  if (!ReserveServedKey()) {
    return TraceStatus(EFI_OUT_OF_RESOURCES, "device 0x%lx (%s) left to the next pass", Device->Key,
                       Device->CategoryName);
  }

  UINT16 Number = 0;
  EFI_STATUS Status = FindOrCreateOption(Device, Kind, &Number);
  if (EFI_ERROR(Status)) return Status;
  // The platform's own option is not the device's to hand over: nothing is adopted into it.
  bool Adopts = true;
  if (Kind == DEVICE_KIND_UEFI) {
    OptionLook Served;
    Adopts = EFI_ERROR(Served.Load(Number)) || !IsPlatformAutomaticOption(Served.Get());
  }
  if (Adopts) AdoptionPass(Device, Number, Kind, BbsTable);
  *OptionNumber = Number;
  return EFI_SUCCESS;
}

VOID EnsureDeviceOptions(const LIST_ENTRY *DeviceList, DEVICE_KIND Kind, const BBS_TABLE_VIEW *BbsTable) {
  if (Kind >= DEVICE_KIND_COUNT || TrackedDevices(Kind) == nullptr) return;
  BootDeviceWalker Walk(DeviceList);
  while (const BOOT_DEVICE *Device = Walk.Next()) {
    if (!Device->Managed || !Device->DeviceEnabled) continue;
    if (IsAlreadyTracked(Device, Kind)) continue;
    BOOT_DEVICE *Copy = CopyBootDevice(Device);
    if (Copy == nullptr) continue;
    UINT16 Number = 0;
    if (EFI_ERROR(EnsureOptionForDevice(Copy, &Number, Kind, BbsTable, DEVICE_OPTION_PER_DEVICE))) {
      FreePool(Copy);
      continue;
    }
    Copy->OptionNumber = Number;
    AppendTrackedDevice(Kind, Copy);
  }
  EnsureOptionForDevice(nullptr, nullptr, Kind, nullptr, DEVICE_OPTION_FINAL);
}

VOID AbandonDeviceRun() { CloseRun(); }

BOOLEAN DeviceRunWillVisitOptions() {
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  if (Services == nullptr) return FALSE;
  BootDeviceWalker Walk(GetInventoryList(Services, DEVICE_KIND_UEFI));
  while (const BOOT_DEVICE *Device = Walk.Next()) {
    if (Device->Managed && Device->DeviceEnabled) return TRUE;
  }
  return FALSE;
}
