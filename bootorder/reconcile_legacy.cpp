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

// Decides which stored BBS option stands for a legacy device and feeds that into the shared list
// pass. ReconcileLegacyList fetches the BBS table and hands RunListPass the legacy steps.
// CollectPresentDevices there uses LegacyOptionServesDevice to fill the present array, and
// BuildDefaultLegacyList turns the present and existing arrays into a list when the stored one is
// unreadable or empty.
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
  if (IsPciLocatedBbsIndex(Index) && !PciFunctionOfBbsEntryMatches(BbsTable->Entries[Index], Stored->FilePath, TRUE)) return false;
  if (IsAdoptedTag(Stored->Tag) && (Device->DeviceClass & Class) != Class) return false;
  // Every bit of Class must be set in the device: Class 3 against DeviceClass 1 gives 1, so the
  // option is refused.
  return Device->DeviceEnabled && (Device->DeviceClass & Class) == Class;
}

}  // namespace reconcile

using namespace reconcile;

VOID BuildDefaultLegacyList(BOOT_ORDER_LIST *List) {
  DEVICE_KIND_STATE *State = GetDeviceKindState(DEVICE_KIND_LEGACY);
  if (List == nullptr || State == nullptr) return;
  ClearListKeepingMode(List);
  AppendPresentDevices(State, List);
  // Options without a present device follow the sorted devices: present 5, 2 and existing 2, 7, 5
  // give 5, 2, 7.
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
  if (Services != nullptr && !EFI_ERROR(GetBbsTable(&BbsTable))) {
    SetLegacyAvailable();
    // Must precede RunListPass, which reads the boot options at its start and would miss later
    // changes.
    EnsureDeviceOptions(GetInventoryList(Services, DEVICE_KIND_LEGACY), DEVICE_KIND_LEGACY, &BbsTable);
    // The null FollowOrder means this list never takes its order from BootOrder.
    const PASS_STEPS Steps = {DEVICE_KIND_LEGACY, ZQ_LEGACY_BOOT_ORDER_NAME, BuildDefaultLegacyList, nullptr,
                              BuildLegacyMarshal, BuildLegacyDisk0Map};
    RunListPass(Steps, Services, &BbsTable);
  }
  // Signalled even when no BBS table was found, so listeners are not left waiting.
  SignalOrderDoneEvent(gLegacyOrderDoneEventGuid);
}
