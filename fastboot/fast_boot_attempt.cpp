// QuickStart's fast-boot attempt (see fast_boot_attempt.h).
#include "fastboot/fast_boot_attempt.h"

#include "bootmanager/boot_load_option.h"
#include "bootmanager/boot_policy.h"
#include "bootmanager/cmos.h"
#include "bootmanager/device_expansion.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/option_classes.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/trace.h"

namespace {

VOID SetArmed(BOOLEAN Armed) {
  const UINT8 Flags = ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS);
  WriteCmosByte(CMOS_FAST_BOOT_FLAGS, static_cast<UINT8>(Armed ? (Flags | CMOS_FAST_BOOT_ARMED)
                                                                : (Flags & ~CMOS_FAST_BOOT_ARMED)));
}

// The block device that owns the longest prefix of Path; null when there is none.
EFI_BLOCK_IO_PROTOCOL *BlockDeviceOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Rest, &Handle))) return nullptr;
  return HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
}

// TRUE when the option's path (expanded when short-form) lies on a fixed block device.
BOOLEAN IsOnFixedDisk(const BOOT_LOAD_OPTION *Option) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockDeviceOf(Option->FilePath);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded;
  if (BlockIo == nullptr && IsShortFormHardDrivePath(Option->FilePath)) {
    Expanded.Reset(ExpandHardDrivePath(Option->FilePath));
    if (Expanded) BlockIo = BlockDeviceOf(Expanded.Get());
  }
  return BlockIo != nullptr && BlockIo->Media != nullptr && !BlockIo->Media->RemovableMedia ? TRUE : FALSE;
}

// The UEFI candidates in list order: fixed disks only, never USB, BBS or refused options.
VOID TryUefiList(const BOOT_ORDER_LIST *List) {
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    LoadOptionRecord Option;
    if (EFI_ERROR(Option.Load(List->EntryAt(i)))) continue;
    if (IsUsbOption(Option.Get()) || !IsBootPermitted(Option.Get()) || IsBbsDevicePath(Option->FilePath)) continue;
    if (!IsOnFixedDisk(Option.Get())) continue;
    TraceInfo("fast boot: trying Boot%04x \"%s\" (fixed disk of the UEFI list)",
              static_cast<UINT32>(Option->OptionNumber), Option->Description);
    BootWithScreenPreparation(Option.Get());
    TraceInfo("fast boot: Boot%04x returned: %r", static_cast<UINT32>(Option->OptionNumber), Option->Status);
    FreePool(Option->ExitData);
    Option->ExitData = nullptr;
  }
}

// The legacy candidates: hard disks (index 1-8 of device type 2) and add-in devices (21-28) that
// are not embedded network devices.
VOID TryLegacyList(const BOOT_ORDER_LIST *List) {
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    LoadOptionRecord Option;
    if (EFI_ERROR(Option.Load(List->EntryAt(i)))) continue;
    if (IsUsbOption(Option.Get()) || !IsBootPermitted(Option.Get())) continue;
    UINT16 Index = 0;
    if (!LegacyOptionBbsIndex(Option.Get(), &Index)) continue;
    const BBS_BBS_DEVICE_PATH *Bbs = LegacyOptionBbsNode(Option.Get());
    const UINT16 DeviceType = Bbs != nullptr ? ReadUnaligned16(&Bbs->DeviceType) : 0;
    const BOOLEAN Disk = Index >= LEGACY_BBS_INDEX_DISK_FIRST && Index <= LEGACY_BBS_INDEX_DISK_LAST &&
                         Bbs != nullptr && DeviceType == BBS_HARDDISK;
    const BOOLEAN AddIn = Index >= LEGACY_BBS_INDEX_ADDIN_FIRST && Index <= LEGACY_BBS_INDEX_ADDIN_LAST &&
                          !(Bbs != nullptr && DeviceType == BBS_EMBED_NETWORK);
    if (!Disk && !AddIn) continue;
    TraceInfo("fast boot: trying legacy Boot%04x \"%s\" (BBS index %u)", static_cast<UINT32>(Option->OptionNumber),
              Option->Description, static_cast<UINT32>(Index));
    BootWithScreenPreparation(Option.Get());
  }
}

}  // namespace

VOID EFIAPI TryFastBoot() {
  SetArmed(TRUE);
  const BOOLEAN Lists = LoadVendorLists(/* Reload */ TRUE);
  if (Lists && CachedUefiBootOrder()->ModeEnabled != 0) TryUefiList(CachedUefiBootOrder());
  // A booted image may have changed the lists; the legacy pass reads the cache as it stands.
  if (LoadVendorLists(FALSE) && CachedLegacyBootOrder()->ModeEnabled != 0) TryLegacyList(CachedLegacyBootOrder());
  SetArmed(FALSE);
}

BOOLEAN EFIAPI FastBootServiceIsActive() { return IsFastBootActive(); }
