// The platform's own boot step for bootsim's "boot" moment: what a boot manager does once the
// drivers have run, through the boot manager library's BootLoadOption (by way of
// BootWithScreenPreparation, as a boot manager at the console does: a network option gets the
// platform's network preparation first, and the screen is cleared around it). Built as its own shared
// object (libPlatformBoot.so), so that it carries its own copy of the library with its own state
// and its own caller ID, as a separate firmware image would.
//
//   BootNext first, then every BootOrder entry in order, until a started image or a legacy boot
//   returns EFI_SUCCESS. The entry returns EFI_SUCCESS when an attempt did, else the status of the
//   last BootLoadOption, or EFI_NOT_FOUND when there was nothing to try. The legacy boot entry is
//   set when the platform has a CSM (EFI_LEGACY_BIOS_PROTOCOL is installed).
#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "platform/driver_entry.h"
#include "platform/services.h"
#include "platform/uefi_legacy.h"

// The caller ID of the platform's boot manager in bootsim.
inline constexpr EFI_GUID gPlatformBootCallerId = {
    0x5D0F2C34, 0x5DF5, 0x474F, {0xAC, 0x4B, 0xB4, 0x9A, 0x70, 0x9B, 0x59, 0xDF}};

const EFI_GUID *gCallerId = &gPlatformBootCallerId;

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI PlatformBootEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  ResetBootModuleState();
  ResetLegacyModuleState();
  if (IsProtocolInstalled(gEfiLegacyBiosProtocolGuid)) SetLegacyBootEntry(LegacyBootOption);

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) {
    BootWithScreenPreparation(&Options[i]);
    Result = Options[i].Status;
    FreePool(Options[i].ExitData);
    Options[i].ExitData = nullptr;
    if (Result == EFI_SUCCESS) break;
  }
  ReleaseLoadOptionArray(Options, Count);
  return Result;
}
