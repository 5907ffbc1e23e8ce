// Configurator driver entry: keeps the service tables, locates the HII protocols (a missing one
// stays null) and installs the setup forms.
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "setup/configurator.h"

const EFI_GUID *gCallerId = &gConfiguratorCallerId;

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  ResetConfiguratorState();
  gConfigurator.HiiString = LocateProtocolInterface<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  gConfigurator.HiiDatabase = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  gConfigurator.ConfigRouting =
      LocateProtocolInterface<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  gConfigurator.HiiFont = LocateProtocolInterface<VOID>(gEfiHiiFontProtocolGuid);
  gConfigurator.HiiImage = LocateProtocolInterface<VOID>(gEfiHiiImageProtocolGuid);
  return InstallSetupForms();
}
