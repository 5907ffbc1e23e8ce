// Configurator's module state: one record, reset at driver entry.
//
// CONFIG_ACCESS_INSTANCE: one per form set (the four in one zeroed pool array that lives for the
// whole boot); its ConfigAccess member is what the browser calls, and the instance is found back
// from it by the member's offset.
#pragma once

#include <stddef.h>

#include "interfaces/auth_components.h"
#include "interfaces/platform_info.h"
#include "interfaces/post_dialog.h"
#include "interfaces/question_callback_registry.h"
#include "platform/uefi_hii_config.h"
#include "platform/uefi_hii_database.h"
#include "platform/uefi_smm.h"
#include "setup/forms/form_ids.h"

inline constexpr UINT64 CONFIG_ACCESS_INSTANCE_SIGNATURE = 0x49534D53;  // "SMSI"

struct CONFIG_ACCESS_INSTANCE {
  UINT64 Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_GUID FormSetGuid;
};

// The instance whose ConfigAccess member This is; null when This is null or the signature is wrong.
inline CONFIG_ACCESS_INSTANCE *InstanceOfConfigAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *I = reinterpret_cast<CONFIG_ACCESS_INSTANCE *>(reinterpret_cast<UINTN>(This) -
                                                       offsetof(CONFIG_ACCESS_INSTANCE, ConfigAccess));
  return I->Signature == CONFIG_ACCESS_INSTANCE_SIGNATURE ? I : nullptr;
}

struct CONFIGURATOR_STATE {
  CONFIG_ACCESS_INSTANCE *Instances;  // SETUP_FORM_SET_COUNT, in installation order; null before entry
  EFI_HII_HANDLE MessageHandle;       // the string package added alone
  // Located at entry (null when missing).
  EFI_HII_STRING_PROTOCOL *HiiString;
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting;
  VOID *HiiFont;
  VOID *HiiImage;
  // Located at first use and kept.
  QUESTION_CALLBACK_REGISTRY_PROTOCOL *Registry;
  PLATFORM_INFO_PROTOCOL *PlatformInfo;
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication;
  BOOLEAN CallbacksRegistered;    // the 25 rows went to the registry
  BOOLEAN PasswordChangePending;  // set by the password actions, consumed by RouteConfig
  // The password actions' components, located at first use and kept (null until then).
  POST_DIALOG_PROTOCOL *PostDialog;
  AUDIO_ALERT_PROTOCOL *AudioAlert;
  BOOLEAN AudioAlertChecked;  // ZQ_AudioAlert was read (once)
  BOOLEAN AudioAlertEnabled;  // its bytes 0 and 1 are both non-zero
};

extern CONFIGURATOR_STATE gConfigurator;

// Forgets everything (driver entry; tests between cases). Frees nothing: what the state points to
// is installed for the rest of the boot.
VOID ResetConfiguratorState();
