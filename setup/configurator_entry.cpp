// Configurator driver entry.
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gConfiguratorCallerId;

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
