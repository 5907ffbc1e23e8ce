// Rescuer driver entry: installs LOCAL_RECOVERY_PROTOCOL on the image handle.
#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "recovery/local_recovery_protocol.h"
#include "recovery/recovery_launch.h"

const EFI_GUID *gCallerId = &gRescuerCallerId;

namespace {
// Lives for the rest of the boot: the platform holds a pointer to it.
LOCAL_RECOVERY_PROTOCOL gLocalRecovery = {LaunchLocalRecovery};
}  // namespace

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI RescuerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  // The MBR launch boots the disk's legacy option through the library's legacy boot entry.
  SetLegacyBootEntry(LegacyBootOption);
  EFI_HANDLE Handle = ImageHandle;
  return InstallProtocolOnHandle(&Handle, gLocalRecoveryProtocolGuid, &gLocalRecovery);
}
