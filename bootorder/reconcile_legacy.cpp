// The legacy (BBS) boot-order pass: ZQ_LegacyBootOrder against the BBS boot options, the legacy
// devices of the inventory and the CSM's BBS table. Runs only when the platform offers legacy boot.
#include "bootmanager/legacy_options.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/reconcile.h"
#include "bootorder/reconcile_internal.h"
#include "bootorder/setup_marshal.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/uefi_device_protocols.h"
#include "platform/uefi_legacy.h"
#include "bootmanager/bbs_table.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"

namespace reconcile {
namespace {

// The BBS table conventions of this platform live in bootmanager/legacy_options.h.
constexpr UINT16 BBS_INDEX_DISK_FIRST = LEGACY_BBS_INDEX_MATCH_DISK_FIRST;
constexpr UINT16 BBS_INDEX_DISK_LAST = LEGACY_BBS_INDEX_MATCH_DISK_LAST;
constexpr UINT16 BBS_INDEX_PCI_FIRST = LEGACY_BBS_INDEX_MATCH_PCI_FIRST;
constexpr UINT16 BBS_INDEX_PCI_LAST = LEGACY_BBS_INDEX_MATCH_PCI_LAST;
constexpr UINT8 PCI_CLASS_MASS_STORAGE = BBS_CLASS_MASS_STORAGE;
constexpr UINT8 PCI_SUBCLASS_NVME = BBS_SUBCLASS_NVME;
constexpr UINT16 BBS_TYPE_UNUSED = BBS_TYPE_UNKNOWN;

bool IsPciLocatedIndex(UINT16 Index) { return Index >= BBS_INDEX_PCI_FIRST && Index <= BBS_INDEX_PCI_LAST; }

// Reads the BBS table from the CSM. FALSE when the CSM or its table is not available.
bool GetBbsTable(BBS_TABLE_VIEW *View) {
  View->Entries = nullptr;
  View->Count = 0;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
  if (LegacyBios == nullptr || LegacyBios->GetBbsInfo == nullptr) return false;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  if (EFI_ERROR(LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table))) return false;
  View->Entries = Table;
  View->Count = Table != nullptr ? BbsCount : 0;
  return true;
}

}  // namespace

bool LegacyOptionServesDevice(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device, const BBS_TABLE_VIEW *BbsTable,
                              const EFI_DEVICE_PATH_PROTOCOL *) {
  if (Option->FilePath == nullptr || !TagAllowsDevice(Option->Tag, Device)) return false;
  if (!DeviceMatches(Device->DevicePath, Option->FilePath, TRUE)) return false;

  // Acceptance works on the stored option as it is now.
  OptionRecord Stored;
  if (EFI_ERROR(Stored.Load(static_cast<UINT16>(Option->OptionNumber))) || Stored->FilePath == nullptr ||
      !IsBbsDevicePath(Stored->FilePath) || !DeviceMatches(Device->DevicePath, Stored->FilePath, TRUE)) {
    return false;
  }
  UINT8 Class = 3;
  const UINT16 Index = BbsIndexOfOption(Stored.Get());
  if (!MatchesBbsEntry(BbsTable, Index, Device, &Class)) return false;
  if (IsPciLocatedIndex(Index) && !PciFunctionOfBbsEntryMatches(BbsTable->Entries[Index], Stored->FilePath, TRUE)) return false;
  if (IsAdoptedTag(Stored->Tag) && (Device->DeviceClass & Class) != Class) return false;
  return Device->DeviceEnabled && (Device->DeviceClass & Class) == Class;
}

}  // namespace reconcile

using namespace reconcile;

BOOLEAN MatchesBbsEntry(const BBS_TABLE_VIEW *BbsTable, UINT16 BbsIndex, const BOOT_DEVICE *Device, UINT8 *Class) {
  if (BbsTable == nullptr || BbsTable->Entries == nullptr || Device == nullptr || Class == nullptr) return FALSE;
  if (BbsIndex >= BbsTable->Count) return FALSE;
  const BBS_TABLE &Entry = BbsTable->Entries[BbsIndex];
  const UINT16 Type = Entry.DeviceType;
  if (Type == BBS_TYPE_NONE || Type == BBS_TYPE_UNUSED) return FALSE;
  if (Type == BBS_TYPE_HARDDRIVE) *Class = DEVICE_CLASS_FIXED_BLOCK;
  if (Type == BBS_TYPE_CDROM || Type == BBS_TYPE_EMBEDDED_NETWORK) *Class = DEVICE_CLASS_REMOVABLE_BLOCK;
  if ((Device->DeviceClass & *Class) != *Class) return FALSE;
  if (BbsIndex < BBS_INDEX_DISK_FIRST || BbsIndex > BBS_INDEX_DISK_LAST) return IsPciLocatedIndex(BbsIndex) ? TRUE : FALSE;

  const UINT32 Ibv1 = Entry.IBV1;
  if ((Ibv1 & BBS_IBV1_SATA_PORT) != 0) {
    const SATA_DEVICE_PATH *Sata = nullptr;
    if (!FindSataNode(Device->DevicePath, &Sata) || Sata == nullptr) return FALSE;
    const UINT16 Port = ReadUnaligned16(&Sata->HBAPortNumber);
    return Port == static_cast<UINT16>(Ibv1 & ~BBS_IBV1_SATA_PORT) ? TRUE : FALSE;
  }
  if (Entry.Class == PCI_CLASS_MASS_STORAGE && Entry.SubClass == PCI_SUBCLASS_NVME) {
    return PathHasNode(Device->DevicePath, DEVICE_PATH_WALK_LIMIT, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  }
  return PathHasNode(Device->DevicePath, DEVICE_PATH_WALK_LIMIT, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
}

VOID BuildDefaultLegacyList(BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(DEVICE_KIND_LEGACY);
  if (List == nullptr || State == nullptr) return;
  ClearListKeepingMode(List);
  AppendPresentDevices(State, List);
  for (UINTN e = 0; e < State->ExistingCount && List->EntryCount() < BOOT_ORDER_LIST_MAX; ++e) {
    bool ServesDevice = false;
    for (UINTN p = 0; p < State->PresentCount && !ServesDevice; ++p) {
      ServesDevice = State->Present[p].OptionNumber == State->Existing[e].OptionNumber;
    }
    if (!ServesDevice) AppendEntry(List, State->Existing[e].OptionNumber);
  }
}

VOID ReconcileLegacyList() {
  RunFirstPassOnce();
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  BBS_TABLE_VIEW BbsTable;
  if (Services != nullptr && GetBbsTable(&BbsTable)) {
    SetLegacyAvailable();
    EnsureDeviceOptions(GetInventoryList(Services, DEVICE_KIND_LEGACY), DEVICE_KIND_LEGACY, &BbsTable);
    const PASS_STEPS Steps = {DEVICE_KIND_LEGACY, ZQ_LEGACY_BOOT_ORDER_NAME, BuildDefaultLegacyList, nullptr,
                              BuildLegacyMarshal, BuildLegacyDisk0Map};
    RunListPass(Steps, Services, &BbsTable);
  }
  SignalOrderDoneEvent(gLegacyOrderDoneEventGuid);
}
