// Fuzzes the two readers of the CSM's BBS table: the boot priorities given before a legacy boot
// (PrepareBbsPriorities, over any table and any stored options and vendor lists) and Rescuer's
// match of its recovery disk to an entry (FindRecoveryBbsIndex: SATA port and multiplier, NVMe
// controller, vendor node). The table is an exactly sized heap block of the count the CSM reports.
// Priorities: entries that were neither usable nor a CD-ROM keep theirs; every other entry ends
// as do-not-boot, unprioritised, or one of the priorities 0..n-1, each given once; the booted
// option's own entry gets 0 when the call succeeds. The recovery match must be the first entry the
// rules name, or none.
//   input: BBS count, option selector, recovery path kind, SATA port and multiplier, controller
//          bus/device/function and a GetLocation flag, the table (69 bytes per entry, zeros when
//          short), then variable records (fuzz/fuzz_variables.h)
#include <stdio.h>

#include "bootmanager/legacy_options.h"
#include "fuzz/fuzz_variables.h"
#include "platform/uefi_device_protocols.h"
#include "recovery/recovery_launch.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

constexpr size_t kEntry = sizeof(BBS_TABLE);
static_assert(kEntry == 69);

struct Csm {
  EFI_LEGACY_BIOS_PROTOCOL Bios;
  BBS_TABLE *Table;
  UINT16 Count;
  EFI_PCI_IO_PROTOCOL PciIo;
  UINTN Bus, Device, Function;
  bool LocationFails;
};
Csm gCsm;
char gController;

EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *HddCount, HDD_INFO **Hdd, UINT16 *BbsCount, BBS_TABLE **Table) {
  *HddCount = 0;
  *Hdd = nullptr;
  *BbsCount = gCsm.Count;
  *Table = gCsm.Table;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (*Guid == gEfiLegacyBiosProtocolGuid) {
    *Interface = &gCsm.Bios;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *Count, EFI_HANDLE **Buffer) {
  *Count = 0;
  *Buffer = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  if (Handle == &gController && *Guid == gEfiPciIoProtocolGuid) {
    *Interface = &gCsm.PciIo;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *Owner) {
  if (*Guid != gEfiPciIoProtocolGuid) return EFI_NOT_FOUND;
  *Owner = &gController;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  if (gCsm.LocationFails) return EFI_UNSUPPORTED;
  *Segment = 0;
  *Bus = gCsm.Bus;
  *Device = gCsm.Device;
  *Function = gCsm.Function;
  return EFI_SUCCESS;
}

bool SameLocation(const BBS_TABLE &E) { return E.Bus == gCsm.Bus && E.Device == gCsm.Device && E.Function == gCsm.Function; }

// The recovery disk's path: PciRoot/Pci, then the kind's node, then the end.
size_t RecoveryPath(uint8_t Kind, UINT16 Port, UINT16 Multiplier, uint8_t *Out) {
  const uint8_t Head[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x17};
  memcpy(Out, Head, sizeof Head);
  size_t At = sizeof Head;
  if (Kind == 0) {  // Sata(Port, Multiplier, 0)
    const uint8_t Sata[] = {3, 0x12, 10, 0, static_cast<uint8_t>(Port), static_cast<uint8_t>(Port >> 8),
                            static_cast<uint8_t>(Multiplier), static_cast<uint8_t>(Multiplier >> 8), 0, 0};
    memcpy(Out + At, Sata, sizeof Sata);
    At += sizeof Sata;
  } else if (Kind == 1) {  // NVMe(1, 0)
    uint8_t Nvme[16] = {3, 0x17, 16, 0, 1};
    memcpy(Out + At, Nvme, sizeof Nvme);
    At += sizeof Nvme;
  } else if (Kind == 2) {  // a hardware vendor node
    uint8_t Vendor[20] = {1, 4, 20, 0, 0x5A, 0x51};
    memcpy(Out + At, Vendor, sizeof Vendor);
    At += sizeof Vendor;
  }
  const uint8_t End[] = {0x7F, 0xFF, 4, 0};
  memcpy(Out + At, End, sizeof End);
  return At + sizeof End;
}

void CheckRecoveryMatch(uint8_t Kind, UINT16 Port, UINT16 Multiplier) {
  uint8_t Path[64];
  fuzz::Bytes Copy(Path, RecoveryPath(Kind, Port, Multiplier, Path));
  UINT16 Index = 0xBEEF;
  BBS_TABLE_VIEW View = {gCsm.Table, gCsm.Count, nullptr};
  const BOOLEAN Found = FindRecoveryBbsIndex(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy.Data()), &View, &Index);
  int Expected = -1;
  for (UINT16 i = 0; i < gCsm.Count && Expected < 0; ++i) {
    const BBS_TABLE &E = gCsm.Table[i];
    if (Kind == 0 && !gCsm.LocationFails && (E.IBV1 & BBS_IBV1_SATA_PORT) != 0 && SameLocation(E) &&
        (E.IBV1 & ~BBS_IBV1_SATA_PORT) == Port && E.IBV2 == Multiplier)
      Expected = i;
    if (Kind == 1 && !gCsm.LocationFails && E.Class == BBS_CLASS_MASS_STORAGE && E.SubClass == BBS_SUBCLASS_NVME &&
        SameLocation(E))
      Expected = i;
  }
  if (Kind == 2 && gCsm.Count > RECOVERY_VENDOR_NODE_BBS_INDEX) Expected = RECOVERY_VENDOR_NODE_BBS_INDEX;
  Check((Found != FALSE) == (Expected >= 0));
  if (Found) Check(Index == Expected);
}

void CheckPriorities(const BBS_TABLE *Before, EFI_STATUS Status, const BOOT_LOAD_OPTION *Booted) {
  bool Given[BBS_TABLE_MAX_ENTRIES] = {};
  UINT16 Highest = 0;
  UINTN GivenCount = 0;
  for (UINT16 i = 0; i < gCsm.Count; ++i) {
    const UINT16 Old = Before[i].BootPriority, New = gCsm.Table[i].BootPriority;
    if (!IsBbsPriorityUsable(Old) && Before[i].DeviceType != BBS_CDROM) {
      Check(New == Old);
      continue;
    }
    if (New == BBS_DO_NOT_BOOT_FROM || New == BBS_UNPRIORITIZED_ENTRY) continue;
    Check(New < BBS_TABLE_MAX_ENTRIES && !Given[New]);  // one entry per priority
    Given[New] = true;
    ++GivenCount;
    if (New > Highest) Highest = New;
  }
  if (GivenCount != 0) Check(Highest + 1u == GivenCount);  // 0..n-1 without gaps
  // Nothing outside the entries' priorities changed.
  for (UINT16 i = 0; i < gCsm.Count; ++i) {
    BBS_TABLE A = Before[i], B = gCsm.Table[i];
    A.BootPriority = B.BootPriority = 0;
    Check(memcmp(&A, &B, kEntry) == 0);
  }
  UINT16 Index = 0;
  if (Status == EFI_SUCCESS && Booted != nullptr && LegacyOptionBbsIndex(Booted, &Index)) {
    Check(Index < gCsm.Count && gCsm.Table[Index].BootPriority == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const UINT16 Count = In.Int<uint8_t>() % 40;
  const uint8_t Selector = In.Int<uint8_t>();
  const uint8_t Kind = In.Int<uint8_t>() % 4;
  const UINT16 Port = In.Int<uint16_t>(), Multiplier = In.Int<uint16_t>();
  gCsm = {};
  gCsm.Bus = In.Int<uint8_t>();
  gCsm.Device = In.Int<uint8_t>() % 32;
  const uint8_t Function = In.Int<uint8_t>();
  gCsm.Function = Function % 8;
  gCsm.LocationFails = (Function & 0x80) != 0;
  uint8_t *Table = static_cast<uint8_t *>(calloc(Count == 0 ? 1 : Count, kEntry));
  const uint8_t *Bytes = nullptr;
  const size_t TableBytes = Count * kEntry < In.RestSize() ? Count * kEntry : In.RestSize();
  In.Take(TableBytes, &Bytes);
  if (TableBytes != 0) memcpy(Table, Bytes, TableBytes);
  gCsm.Table = reinterpret_cast<BBS_TABLE *>(Table);
  gCsm.Count = Count;
  gCsm.Bios.GetBbsInfo = GetBbsInfo;
  gCsm.PciIo.GetLocation = GetLocation;

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.LocateProtocol = LocateProtocol;
  P.BootServices.LocateHandleBuffer = LocateHandleBuffer;
  P.BootServices.HandleProtocol = HandleProtocol;
  P.BootServices.LocateDevicePath = LocateDevicePath;
  fuzz::VariableStore Store;
  Store.Load(In.Rest(), In.RestSize());
  Store.Install(P);
  ResetLegacyModuleState();

  CheckRecoveryMatch(Kind, Port, Multiplier);

  // The option to boot: one of the collected options, picked by the selector.
  UINTN OptionCount = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&OptionCount);
  BBS_TABLE *Before = static_cast<BBS_TABLE *>(malloc(Count == 0 ? 1 : Count * kEntry));
  memcpy(Before, Table, Count * kEntry);
  if (OptionCount != 0) {
    const BOOT_LOAD_OPTION *Booted = &Options[Selector % OptionCount];
    const EFI_STATUS Status = PrepareBbsPriorities(Booted);
    if (!IsLegacyBbsOption(Booted)) Check(Status == EFI_NOT_FOUND);
    CheckPriorities(Before, Status, Booted);
  }
  ReleaseLoadOptionArray(Options, OptionCount);
  ResetLegacyModuleState();
  free(Before);
  free(Table);
  return 0;
}
