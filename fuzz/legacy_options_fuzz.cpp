// Fuzzes the matching of stored legacy options to the CSM's BBS table: RefreshLegacyOptions with
// its index updates of add-in options (UpdateAddInIndexes), the pruning and index fixing of disk
// options (PruneLegacyOptions), the restore or delete of adopted options whose device went, and
// the merge that renames, updates or adds options. The world comes from the input: up to four PCI
// functions (location, path, a legacy ROM), up to four disks behind them (AHCI, NVMe or USB disk
// info, SATA port / NVMe namespace), a small legacy memory region with the entries' strings, the
// BBS table (exactly sized) and stored options built from its entries with changes (another index,
// other status flags or description, a tag, inactive), then raw variable records on top.
// After the refresh:
//   - every legacy option left in BootOrder that was not adopted names a table entry of its kind:
//     the index is below the count, the entry is not ignored or do-not-boot, the device type,
//     description and path (but for the status flags) are the ones the entry builds today;
//   - a stored option that already described its entry is still there under its number (byte
//     for byte unless only its status flags were not the table's);
//   - every BootOrder entry loads; options that are not BBS options keep their bytes; the
//     variables the refresh has no business with keep theirs; the vendor lists only lose numbers
//     whose option went (their other entries keep their order and Enabled bytes);
//   - every usable entry with a device has an option once there was room in the store;
//   - only root bridges and PCI functions with a legacy ROM are connected.
//   input: flags, PCI functions, disks, region, entries, stored options, BootOrder, then variable
//          records (fuzz/fuzz_variables.h)
#include <vector>

#include "bootmanager/legacy_options.h"
#include "bootmanager/variable_snapshot.h"
#include "emulator/hardware_protocol.h"
#include "fuzz/fuzz_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

constexpr size_t kMaxPci = 4, kMaxDisks = 4, kMaxEntries = 30, kSlots = 8;

struct PciFunction {
  EFI_PCI_IO_PROTOCOL PciIo;
  UINTN Bus, Device, Function;
  bool LocationFails, HasPath, HasRom;
  uint8_t Path[6 + 12 + 4];  // PciRoot(0)/Pci(Device,Function)/End... built below
  size_t PathSize;
  int Connected;
};

struct Disk {
  EFI_DISK_INFO_PROTOCOL Info;
  size_t Controller;  // index into the PCI functions; >= count: no controller found
  uint8_t Path[64];
  size_t PathSize;
};

struct World {
  EFI_LEGACY_BIOS_PROTOCOL Bios;
  bool HasBios;
  PciFunction Pci[kMaxPci];
  size_t PciCount;
  Disk Disks[kMaxDisks];
  size_t DiskCount;
  char RootBridge;
  bool HasRootBridge;
  int RootConnected;
  int OtherConnected;
  BBS_TABLE *Table;
  UINT16 Count;
  const uint8_t *Region;
  size_t RegionSize;
};
World gW;
EMULATED_HARDWARE_PROTOCOL gHardware;

EFI_STATUS EFIAPI GetLegacyMemory(VOID **Base, UINTN *Size) {
  *Base = const_cast<uint8_t *>(gW.Region);
  *Size = gW.RegionSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *HddCount, HDD_INFO **Hdd, UINT16 *BbsCount, BBS_TABLE **Table) {
  *HddCount = 0;
  *Hdd = nullptr;
  *BbsCount = gW.Count;
  *Table = gW.Table;
  return EFI_SUCCESS;
}

int PciIndex(EFI_HANDLE Handle) {
  for (size_t i = 0; i < gW.PciCount; ++i)
    if (Handle == &gW.Pci[i]) return static_cast<int>(i);
  return -1;
}

int DiskIndex(EFI_HANDLE Handle) {
  for (size_t i = 0; i < gW.DiskCount; ++i)
    if (Handle == &gW.Disks[i]) return static_cast<int>(i);
  return -1;
}

EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE Handle, VOID **Rom, UINTN *RomSize, UINTN *Flags) {
  const int i = PciIndex(Handle);
  Check(i >= 0);
  if (!gW.Pci[i].HasRom) return EFI_UNSUPPORTED;
  *Rom = nullptr;
  *RomSize = 0;
  *Flags = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Handle, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  const int i = PciIndex(Handle);
  if (i >= 0) ++gW.Pci[i].Connected;
  else if (Handle == &gW.RootBridge) ++gW.RootConnected;
  else ++gW.OtherConnected;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (*Guid == gEfiLegacyBiosProtocolGuid && gW.HasBios) {
    *Interface = &gW.Bios;
    return EFI_SUCCESS;
  }
  if (*Guid == gEmulatedHardwareProtocolGuid) {
    *Interface = &gHardware;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *Guid, VOID *, UINTN *Count, EFI_HANDLE **Buffer) {
  std::vector<EFI_HANDLE> Found;
  if (*Guid == gEfiPciIoProtocolGuid) {
    for (size_t i = 0; i < gW.PciCount; ++i) Found.push_back(&gW.Pci[i]);
  } else if (*Guid == gEfiDiskInfoProtocolGuid) {
    for (size_t i = 0; i < gW.DiskCount; ++i) Found.push_back(&gW.Disks[i]);
  } else if (*Guid == gEfiPciRootBridgeIoProtocolGuid && gW.HasRootBridge) {
    Found.push_back(&gW.RootBridge);
  }
  *Count = 0;
  *Buffer = nullptr;
  if (Found.empty()) return EFI_NOT_FOUND;
  *Buffer = static_cast<EFI_HANDLE *>(malloc(Found.size() * sizeof(EFI_HANDLE)));
  memcpy(*Buffer, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Count = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  *Interface = nullptr;
  if (const int i = PciIndex(Handle); i >= 0) {
    if (*Guid == gEfiPciIoProtocolGuid) *Interface = &gW.Pci[i].PciIo;
    if (*Guid == gEfiDevicePathProtocolGuid && gW.Pci[i].HasPath) *Interface = gW.Pci[i].Path;
  } else if (const int d = DiskIndex(Handle); d >= 0) {
    if (*Guid == gEfiDiskInfoProtocolGuid) *Interface = &gW.Disks[d].Info;
    if (*Guid == gEfiDevicePathProtocolGuid) *Interface = gW.Disks[d].Path;
  }
  return *Interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The PCI owner of a disk's path: its controller, the remaining path after the PCI nodes.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Owner) {
  if (*Guid != gEfiPciIoProtocolGuid) return EFI_NOT_FOUND;
  for (size_t d = 0; d < gW.DiskCount; ++d) {
    Disk &K = gW.Disks[d];
    if (*Path != reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(K.Path)) continue;
    if (K.Controller >= gW.PciCount) return EFI_NOT_FOUND;
    *Owner = &gW.Pci[K.Controller];
    *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(K.Path + 18);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  PciFunction *F = reinterpret_cast<PciFunction *>(This);  // PciIo is the first member
  if (F->LocationFails) return EFI_UNSUPPORTED;
  *Segment = 0;
  *Bus = F->Bus;
  *Device = F->Device;
  *Function = F->Function;
  return EFI_SUCCESS;
}

size_t PciPath(uint8_t Device, uint8_t Function, uint8_t *Out) {
  const uint8_t Head[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, Function, Device};
  memcpy(Out, Head, sizeof Head);
  return sizeof Head;
}

void End(uint8_t *Out) {
  const uint8_t E[] = {0x7F, 0xFF, 4, 0};
  memcpy(Out, E, sizeof E);
}

// ---- The store, read back -------------------------------------------------------------------

struct Var {
  bool Present = false;
  std::vector<uint8_t> Bytes;
};

Var Read(const fuzz::VariableStore &S, const CHAR16 *Name, const EFI_GUID &Guid) {
  Var V;
  size_t Size = 0;
  if (const uint8_t *B = S.Value(Name, Guid, &Size)) {
    V.Present = true;
    V.Bytes.assign(B, B + Size);
  }
  return V;
}

std::vector<UINT16> Numbers(const Var &V) {
  std::vector<UINT16> N;
  for (size_t i = 0; i + 1 < V.Bytes.size(); i += 2) N.push_back(static_cast<UINT16>(V.Bytes[i] | (V.Bytes[i + 1] << 8)));
  return N;
}

bool InList(const std::vector<UINT16> &L, UINT16 N) {
  for (UINT16 X : L)
    if (X == N) return true;
  return false;
}

const CHAR16 *SlotName(size_t Slot) { return fuzz::kVariableNames[6 + Slot].Name; }

bool Loads(UINT16 Number) {
  BOOT_LOAD_OPTION O;
  if (EFI_ERROR(LoadOptionByNumber(Number, &O))) return false;
  ReleaseLoadOption(&O);
  return true;
}

// The numbers a vendor list names; empty for a record that is not a list.
std::vector<UINT16> ListNumbers(const Var &V) {
  std::vector<UINT16> N;
  if (!V.Present || V.Bytes.size() != sizeof(BOOT_ORDER_LIST)) return N;
  BOOT_ORDER_LIST L;
  memcpy(&L, V.Bytes.data(), sizeof L);
  for (size_t i = 0; i < L.EntryCount(); ++i) N.push_back(L.EntryAt(i));
  return N;
}

// Whether Option describes entry Index as the entry builds it today: device type, description
// and the whole path equal but for the status flags (the merge stores the table's flags in the
// first option it finds for the entry; a second copy may keep older ones).
bool DescribesEntry(const BOOT_LOAD_OPTION &Option, UINT16 Index) {
  if (Index >= gW.Count) return false;
  const BBS_TABLE &E = gW.Table[Index];
  if (E.BootPriority == BBS_IGNORE_ENTRY || E.BootPriority == BBS_DO_NOT_BOOT_FROM) return false;
  const BBS_BBS_DEVICE_PATH *Node = LegacyOptionBbsNode(&Option);
  if (Node == nullptr || Node->DeviceType != E.DeviceType) return false;
  BOOT_LOAD_OPTION Fresh;
  if (EFI_ERROR(BuildLegacyOption(&Fresh, &E, Index))) return false;
  reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Fresh.FilePath)->StatusFlag = Node->StatusFlag;
  const UINTN Size = DevicePathSize(Fresh.FilePath);
  const bool Same = StrCmp(Option.Description != nullptr ? Option.Description : u"", Fresh.Description) == 0 &&
                    Size != 0 && Size == DevicePathSize(Option.FilePath) &&
                    memcmp(Option.FilePath, Fresh.FilePath, Size) == 0;
  ReleaseLoadOption(&Fresh);
  return Same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const uint8_t Flags = In.Int<uint8_t>();
  gW = {};
  gW.HasBios = (Flags & 1) == 0;
  gW.HasRootBridge = (Flags & 2) != 0;
  const bool InSnapshot = (Flags & 4) != 0;

  // PCI functions: bus, device, function, flags (path, ROM, GetLocation fails).
  gW.PciCount = In.Int<uint8_t>() % (kMaxPci + 1);
  for (size_t i = 0; i < gW.PciCount; ++i) {
    PciFunction &F = gW.Pci[i];
    F.Bus = In.Int<uint8_t>() % 4;
    F.Device = In.Int<uint8_t>() % 32;
    F.Function = In.Int<uint8_t>() % 8;
    const uint8_t B = In.Int<uint8_t>();
    F.HasPath = (B & 1) == 0;
    F.HasRom = (B & 2) != 0;
    F.LocationFails = (B & 4) != 0;
    F.PciIo.GetLocation = (B & 8) != 0 ? nullptr : GetLocation;
    F.PathSize = PciPath(static_cast<uint8_t>(F.Device), static_cast<uint8_t>(F.Function), F.Path);
    End(F.Path + F.PathSize);
  }
  // Disks: controller, interface kind, SATA port / namespace, port multiplier.
  gW.DiskCount = In.Int<uint8_t>() % (kMaxDisks + 1);
  for (size_t i = 0; i < gW.DiskCount; ++i) {
    Disk &K = gW.Disks[i];
    K.Controller = In.Int<uint8_t>() % (kMaxPci + 1);
    const uint8_t Kind = In.Int<uint8_t>() % 3;
    const uint8_t Port = In.Int<uint8_t>() % 8, Multiplier = In.Int<uint8_t>();
    K.Info.Interface = Kind == 0 ? gEfiDiskInfoAhciInterfaceGuid : Kind == 1 ? gEfiDiskInfoNvmeInterfaceGuid : gEfiDiskInfoUsbInterfaceGuid;
    const PciFunction *F = K.Controller < gW.PciCount ? &gW.Pci[K.Controller] : nullptr;
    size_t At = PciPath(F != nullptr ? static_cast<uint8_t>(F->Device) : 0x1F, F != nullptr ? static_cast<uint8_t>(F->Function) : 7, K.Path);
    if (Kind == 1) {
      uint8_t Nvme[16] = {3, 0x17, 16, 0, Port};
      memcpy(K.Path + At, Nvme, sizeof Nvme);
      At += sizeof Nvme;
    } else {
      const uint8_t Sata[] = {3, 0x12, 10, 0, Port, 0, Multiplier, 0, 0, 0};
      memcpy(K.Path + At, Sata, sizeof Sata);
      At += sizeof Sata;
    }
    End(K.Path + At);
    K.PathSize = At + 4;
  }
  // The legacy region: its length, then the bytes (an exactly sized copy).
  const size_t RegionLength = In.Int<uint8_t>();
  const uint8_t *RegionBytes = nullptr;
  const size_t RegionTaken = RegionLength < In.RestSize() ? RegionLength : In.RestSize();
  In.Take(RegionTaken, &RegionBytes);
  fuzz::Bytes Region(RegionBytes, RegionTaken);
  gW.Region = Region.Data();
  gW.RegionSize = Region.Size();
  gHardware.GetLegacyMemory = GetLegacyMemory;

  // Entries: priority, PCI function, device type, kind (SATA port, NVMe), IBV1, IBV2, status
  // flags, string offsets.
  const UINT16 Count = In.Int<uint8_t>() % (kMaxEntries + 1);
  std::vector<uint8_t> TableBytes(Count == 0 ? 1 : Count * sizeof(BBS_TABLE), 0);
  fuzz::Bytes TableCopy(TableBytes.data(), Count * sizeof(BBS_TABLE));
  gW.Table = reinterpret_cast<BBS_TABLE *>(TableCopy.Data());
  gW.Count = Count;
  static const UINT16 kPriorities[] = {BBS_UNPRIORITIZED_ENTRY, BBS_DO_NOT_BOOT_FROM, BBS_IGNORE_ENTRY, 0xFFFD, 0, 1, 2, 7};
  static const UINT16 kTypes[] = {BBS_HARDDISK, BBS_CDROM, BBS_EMBED_NETWORK, BBS_USB, BBS_FLOPPY, BBS_BEV_DEVICE, 0, 0x42};
  for (UINT16 i = 0; i < Count; ++i) {
    BBS_TABLE &E = gW.Table[i];
    memset(&E, 0, sizeof E);
    E.BootPriority = kPriorities[In.Int<uint8_t>() % 8];
    const uint8_t Pci = In.Int<uint8_t>();
    if (Pci % 8 < gW.PciCount) {
      E.Bus = static_cast<UINT32>(gW.Pci[Pci % 8].Bus);
      E.Device = static_cast<UINT32>(gW.Pci[Pci % 8].Device);
      E.Function = static_cast<UINT32>(gW.Pci[Pci % 8].Function);
    } else {
      E.Bus = Pci >> 6;
      E.Device = Pci & 0x1F;
    }
    E.DeviceType = kTypes[In.Int<uint8_t>() % 8];
    const uint8_t Kind = In.Int<uint8_t>();
    const uint8_t Ibv1 = In.Int<uint8_t>(), Ibv2 = In.Int<uint8_t>();
    if (Kind & 1) E.IBV1 = BBS_IBV1_SATA_PORT | (Ibv1 % 8);
    if (Kind & 2) {
      E.Class = BBS_CLASS_MASS_STORAGE;
      E.SubClass = BBS_SUBCLASS_NVME;
    }
    E.IBV2 = Ibv2;
    E.StatusFlags = In.Int<uint16_t>();
    E.MfgStringOffset = In.Int<uint8_t>();
    E.DescStringOffset = In.Int<uint8_t>();
  }
  gW.Bios.GetBbsInfo = GetBbsInfo;
  gW.Bios.CheckPciRom = CheckPciRom;

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.LocateProtocol = LocateProtocol;
  P.BootServices.LocateHandleBuffer = LocateHandleBuffer;
  P.BootServices.HandleProtocol = HandleProtocol;
  P.BootServices.LocateDevicePath = LocateDevicePath;
  P.BootServices.ConnectController = ConnectController;
  fuzz::VariableStore Store;
  Store.Install(P);
  ResetLegacyModuleState();

  // What the table builds today, entry by entry.
  std::vector<BOOT_LOAD_OPTION> Built(Count);
  for (UINT16 i = 0; i < Count; ++i) {
    memset(&Built[i], 0, sizeof(BOOT_LOAD_OPTION));
    if (IsBbsPriorityUsable(gW.Table[i].BootPriority)) BuildLegacyOption(&Built[i], &gW.Table[i], i);
  }

  // Stored options: slot, the entry it was built from, what differs, tag bits.
  const size_t StoredCount = In.Int<uint8_t>() % (kSlots + 1);
  for (size_t s = 0; s < StoredCount; ++s) {
    const size_t Slot = In.Int<uint8_t>() % kSlots;
    const uint8_t From = In.Int<uint8_t>();
    const uint8_t Change = In.Int<uint8_t>();
    const uint8_t Extra = In.Int<uint8_t>();
    const UINT16 Key = In.Int<uint8_t>();
    if (Count == 0 || Built[From % Count].FilePath == nullptr) continue;
    const BOOT_LOAD_OPTION &B = Built[From % Count];
    // A copy with the chosen differences.
    std::vector<uint8_t> Path(static_cast<const uint8_t *>(static_cast<const void *>(B.FilePath)),
                              static_cast<const uint8_t *>(static_cast<const void *>(B.FilePath)) + DevicePathSize(B.FilePath));
    if (Change & 1) Path[6] ^= static_cast<uint8_t>(1 + (Extra & 3));  // status flags
    UINT8 Index[2] = {B.OptionalData[0], B.OptionalData[1]};
    if (Change & 2) Index[0] = static_cast<UINT8>(Extra % (kMaxEntries + 2)), Index[1] = 0;
    const CHAR16 *Description = (Change & 4) != 0 ? u"Renamed" : B.Description;
    UINT32 Tag = B.Tag;
    if (Change & 8) Tag |= TAG_VALID;
    if (Change & 16) Tag |= TAG_DEVICE_OPTION;
    Tag = SetTagDeviceKey(Tag, Key);
    const UINT32 Attributes = (Change & 32) != 0 ? 0 : LOAD_OPTION_ACTIVE;
    BOOT_LOAD_OPTION O;
    BOOT_OPTION_TRAILER Trailer = {Tag, BOOT_OPTION_SIGNATURE};
    if (EFI_ERROR(InitializeLoadOption(&O, Slot, LOAD_OPTION_TYPE_BOOT, Attributes, Description,
                                       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Index,
                                       sizeof Index, &Trailer)))
      continue;
    WriteLoadOptionVariable(&O);
    if (Change & 64) {  // also its backup, when the store has one for the number
      if (Slot == 1 || Slot == 2) {
        PoolBuffer Bytes;
        if (!EFI_ERROR(SerializeLoadOption(&O, &Bytes)))
          gRT->SetVariable(fuzz::kVariableNames[14 + Slot - 1].Name, &gVendorVariableGuid, 7, Bytes.Size(), Bytes.Data());
      }
    }
    ReleaseLoadOption(&O);
  }
  // BootOrder: count, numbers (8 and 9 name no variable of the store).
  const size_t OrderCount = In.Int<uint8_t>() % 12;
  if (OrderCount != 0) {
    UINT16 Order[12];
    for (size_t i = 0; i < OrderCount; ++i) Order[i] = In.Int<uint8_t>() % 10;
    gRT->SetVariable(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, 7, OrderCount * 2, Order);
  }
  Store.Load(In.Rest(), In.RestSize());

  // The store before.
  Var Before[fuzz::kVariableCount];
  for (size_t i = 0; i < fuzz::kVariableCount; ++i)
    Before[i] = Read(Store, fuzz::kVariableNames[i].Name, *fuzz::kVariableNames[i].Guid);
  const std::vector<UINT16> OrderBefore = Numbers(Before[2]);
  // Untagged BBS options in BootOrder that describe their entry exactly, and no other entry
  // builds the same option but for the index (an add-in option would take that index).
  bool ExactBefore[kSlots] = {};
  bool NonBbsBefore[kSlots] = {};
  bool SameFlagsBefore[kSlots] = {};
  for (size_t s = 0; s < kSlots; ++s) {
    BOOT_LOAD_OPTION O;
    if (EFI_ERROR(LoadOptionByNumber(static_cast<UINT16>(s), &O))) continue;
    UINT16 Index = 0;
    if (!IsLegacyBbsOption(&O)) {
      NonBbsBefore[s] = true;
    } else if ((O.Tag & TAG_VALID) == 0 && InList(OrderBefore, static_cast<UINT16>(s)) &&
               LegacyOptionBbsIndex(&O, &Index) && Index < Count && O.OptionalDataSize == 2 &&
               Built[Index].FilePath != nullptr) {
      // The status flags do not count: they change from boot to boot.
      BBS_BBS_DEVICE_PATH *Node = reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Built[Index].FilePath);
      const UINT16 Flags = Node->StatusFlag;
      Node->StatusFlag = LegacyOptionBbsNode(&O)->StatusFlag;
      bool Match = CompareLegacyOptions(&O, &Built[Index], LEGACY_COMPARE_EXACT);
      SameFlagsBefore[s] = Flags == Node->StatusFlag;
      Node->StatusFlag = Flags;
      // No other entry builds this option but for the index and flags (an add-in option would
      // take the other index).
      BBS_BBS_DEVICE_PATH *Own = const_cast<BBS_BBS_DEVICE_PATH *>(LegacyOptionBbsNode(&O));
      const UINT16 OwnFlags = Own->StatusFlag;
      for (UINT16 n = 0; Match && n < Count; ++n) {
        if (n == Index || Built[n].FilePath == nullptr) continue;
        Own->StatusFlag = LegacyOptionBbsNode(&Built[n])->StatusFlag;
        if (CompareLegacyOptions(&O, &Built[n], LEGACY_COMPARE_INDEX_MOVED)) Match = false;
        Own->StatusFlag = OwnFlags;
      }
      ExactBefore[s] = Match;
    }
    ReleaseLoadOption(&O);
  }

  if (InSnapshot) BeginVariableSnapshot();
  const EFI_STATUS Status = RefreshLegacyOptions();
  if (InSnapshot) EndVariableSnapshot();

  Var After[fuzz::kVariableCount];
  for (size_t i = 0; i < fuzz::kVariableCount; ++i)
    After[i] = Read(Store, fuzz::kVariableNames[i].Name, *fuzz::kVariableNames[i].Guid);

  if (!gW.HasBios) {
    Check(Status == EFI_UNSUPPORTED);
    for (size_t i = 0; i < fuzz::kVariableCount; ++i)
      Check(After[i].Present == Before[i].Present && After[i].Bytes == Before[i].Bytes);
  } else {
    Check(Status == EFI_SUCCESS);
    // Only root bridges and functions with a legacy ROM are connected, each once.
    Check(gW.RootConnected == (gW.HasRootBridge ? 1 : 0) && gW.OtherConnected == 0);
    for (size_t i = 0; i < gW.PciCount; ++i) Check(gW.Pci[i].Connected == (gW.Pci[i].HasRom ? 1 : 0));

    // Variables the refresh has no business with.
    Check(After[3].Bytes == Before[3].Bytes && After[3].Present == Before[3].Present);  // ZQ_SecurityOptions
    Check(After[5].Bytes == Before[5].Bytes && After[5].Present == Before[5].Present);  // ZQ_BootOptions
    Check(After[4].Bytes == Before[4].Bytes && After[4].Present == Before[4].Present);  // BootNext
    // The vendor lists only lose numbers, keeping the order and the Enabled bytes of the rest
    // (and a Sequence that was a permutation stays one); a number that went names no option now
    // or a legacy option (deleted, then its number given to a new one).
    for (size_t v : {size_t{0}, size_t{1}}) {
      if (After[v].Present == Before[v].Present && After[v].Bytes == Before[v].Bytes) continue;
      const std::vector<UINT16> Was = ListNumbers(Before[v]), Now = ListNumbers(After[v]);
      Check(Before[v].Present && After[v].Present && Now.size() < Was.size());
      BOOT_ORDER_LIST L0, L1;
      memcpy(&L0, Before[v].Bytes.data(), sizeof L0);
      memcpy(&L1, After[v].Bytes.data(), sizeof L1);
      Check(L0.ModeEnabled == L1.ModeEnabled && L0.UserOrdered == L1.UserOrdered);
      auto Permutation = [](const BOOT_ORDER_LIST &L) {
        bool Seen[BOOT_ORDER_LIST_MAX + 1] = {};
        for (size_t i = 0; i < L.EntryCount(); ++i) {
          if (L.Sequence[i] < 1 || L.Sequence[i] > L.EntryCount() || Seen[L.Sequence[i]]) return false;
          Seen[L.Sequence[i]] = true;
        }
        return true;
      };
      if (Permutation(L0)) Check(Permutation(L1));
      size_t At = 0;
      for (size_t i = 0; i < Was.size(); ++i) {
        const UINT16 N = Was[i];
        if (At < Now.size() && Now[At] == N) {
          size_t Copies = 0;  // with copies of a number, which one went is not told by the numbers
          for (UINT16 M : Was) Copies += M == N;
          if (Copies == 1) Check(L1.Enabled[At] == L0.Enabled[i]);
          ++At;
          continue;
        }
        BOOT_LOAD_OPTION O;
        if (!EFI_ERROR(LoadOptionByNumber(N, &O))) {
          Check(IsLegacyBbsOption(&O));
          ReleaseLoadOption(&O);
        }
      }
      Check(At == Now.size());
    }

    const std::vector<UINT16> OrderAfter = Numbers(After[2]);
    for (UINT16 N : OrderAfter) Check(N < kSlots && Loads(N));
    for (size_t s = 0; s < kSlots; ++s) {
      // Options that are not BBS options keep their bytes.
      if (NonBbsBefore[s]) Check(After[6 + s].Present && After[6 + s].Bytes == Before[6 + s].Bytes);
      // An option that described its entry (but perhaps for the status flags) stays in BootOrder
      // under its number; byte for byte when the flags were the table's.
      if (ExactBefore[s]) {
        Check(After[6 + s].Present && InList(OrderAfter, static_cast<UINT16>(s)));
        if (SameFlagsBefore[s]) Check(After[6 + s].Bytes == Before[6 + s].Bytes);
      }
      if (!InList(OrderAfter, static_cast<UINT16>(s))) continue;
      // Every legacy option left in BootOrder that was not adopted names an entry of its kind.
      BOOT_LOAD_OPTION O;
      if (EFI_ERROR(LoadOptionByNumber(static_cast<UINT16>(s), &O))) continue;
      UINT16 Index = 0;
      if (IsLegacyBbsOption(&O) && (O.Tag & TAG_VALID) == 0) {
        Check(LegacyOptionBbsIndex(&O, &Index) && Index < Count);
        Check(DescribesEntry(O, Index));
      }
      ReleaseLoadOption(&O);
    }

    // Every usable entry with a device has an option once the store had room for it (a slot
    // without a variable that BootNext does not name).
    const bool HasNext = After[4].Present && After[4].Bytes.size() == 2;
    const UINT16 Next = HasNext ? static_cast<UINT16>(After[4].Bytes[0] | After[4].Bytes[1] << 8) : 0;
    size_t Free = 0;
    for (size_t s = 0; s < kSlots; ++s)
      if (!After[6 + s].Present && !(HasNext && Next == s)) ++Free;
    if (Free != 0 && OrderAfter.size() < kSlots) {
      UINTN Stored = 0;
      BOOT_LOAD_OPTION *All = CollectBootOptions(&Stored);
      for (UINT16 n = 0; n < Count; ++n) {
        if (Built[n].FilePath == nullptr) continue;
        bool Present = false;
        for (UINTN e = 0; e < Stored && !Present; ++e) {
          const BBS_BBS_DEVICE_PATH *Node = LegacyOptionBbsNode(&All[e]);
          if (Node == nullptr) continue;
          Present = CompareLegacyOptions(&Built[n], &All[e], LEGACY_COMPARE_EXACT);
        }
        Check(Present);
      }
      ReleaseLoadOptionArray(All, Stored);
    }
  }

  for (UINT16 i = 0; i < Count; ++i) ReleaseLoadOption(&Built[i]);
  ResetLegacyModuleState();
  return 0;
}
