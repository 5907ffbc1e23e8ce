// QuickStart's module state: the events it waits on and the service it installs. One record, one
// reset (the host runs many boots in one process; in firmware the image starts with it zeroed).
#pragma once

#include "interfaces/fast_boot_service.h"
#include "platform/uefi_tables.h"

// One protocol notification: its event (null once it ran or closed) and registration key.
struct QUICKSTART_NOTIFY {
  EFI_EVENT Event;
  VOID *Registration;
};

struct QUICKSTART_STATE {
  QUICKSTART_NOTIFY VariableArch;       // DecideFastBoot
  QUICKSTART_NOTIFY CredentialStore;    // CheckPowerOnPassword
  QUICKSTART_NOTIFY SataPolicyPoint;    // PublishFastBootSataPort
  QUICKSTART_NOTIFY BootStatusPoint;    // RecordFastBootStatus
  EFI_HANDLE ServiceHandle;             // FAST_BOOT_SERVICE_PROTOCOL, once installed
  FAST_BOOT_SERVICE_PROTOCOL Service;   // the installed interface (lives for the whole boot)
};

extern QUICKSTART_STATE gQuickStart;
VOID ResetQuickStartState();
