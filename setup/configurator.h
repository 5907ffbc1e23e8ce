// Configurator's operations: start-up, the three configuration-access members, the question
// dispatch, the two published protocols and the SMM request.
#pragma once

#include "interfaces/question_callback_registry.h"
#include "interfaces/setup_form_host.h"
#include "interfaces/setup_string_index.h"
#include "platform/hii_config_header.h"
#include "setup/configurator_state.h"

// Start-up: instances, device paths, the packages (four form sets and the message copy), the two
// published protocols, PlatformSupport and the other display-control variables, and the
// registrations for SATA_POLICY_POINT_PROTOCOL and end of DXE.
EFI_STATUS InstallSetupForms();
VOID BuildPlatformSupport();
VOID EFIAPI RefreshPlatformSupport(EFI_EVENT Event, VOID *Context);
// Notification of SATA_POLICY_POINT_PROTOCOL: fills the information pages once from SMBIOS, the
// feature byte and build ID, the dates and MSR 0x8B (setup/system_information.cpp); closes its event.
VOID EFIAPI FillSystemInformation(EFI_EVENT Event, VOID *Context);

// EFI_HII_CONFIG_ACCESS_PROTOCOL members (the same three for every instance).
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                              EFI_STRING *Progress);
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Callback's work: registers the callback table on first use, then, for EFI_BROWSER_ACTION_CHANGED
// only (every other action answers EFI_UNSUPPORTED and runs nothing), every handler the registry
// holds for the question, in its order.
EFI_STATUS DispatchQuestionCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The published protocols.
EFI_HII_HANDLE EFIAPI GetFormSetHiiHandle(const EFI_GUID *FormSetGuid);
EFI_STATUS EFIAPI GetSetupStringId(UINT32 Index, EFI_HII_HANDLE *Handle, EFI_STRING_ID *StringId);
extern const SETUP_FORM_HOST_PROTOCOL gSetupFormHost;
extern const SETUP_STRING_INDEX_PROTOCOL gSetupStringIndex;

struct SETUP_STRING_INDEX_ENTRY {
  UINT32 Index;
  const EFI_GUID *FormSet;  // may name no form set (then the look-up finds no handle)
  EFI_STRING_ID StringId;
};
inline constexpr UINTN SETUP_STRING_INDEX_TABLE_COUNT = 120;
extern const SETUP_STRING_INDEX_ENTRY SETUP_STRING_INDEX_TABLE[SETUP_STRING_INDEX_TABLE_COUNT];

// The question-callback table (25 rows, registered in this order).
struct QUESTION_CALLBACK_ROW {
  EFI_QUESTION_ID QuestionId;
  QUESTION_CALLBACK Handler;
};
inline constexpr UINTN QUESTION_CALLBACK_TABLE_COUNT = 25;
extern const QUESTION_CALLBACK_ROW QUESTION_CALLBACK_TABLE[QUESTION_CALLBACK_TABLE_COUNT];

// The handlers of the callback table (their actions are not built yet; see question_handlers.cpp).
EFI_STATUS EFIAPI RunSystemDiagnostics(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI UpdateFirmwareFromMedia(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI SaveCustomDefaults(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI ApplyCustomDefaultsAndExit(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI ApplyFactoryDefaultsAndExit(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI RestoreSecuritySettings(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI IgnoreChangesAndExit(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI SaveChangesAndExit(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI EditSystemTag(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI CreatePassword(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI ChangePassword(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI OptionRomPolicyChanged(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI EnterOptionRomManager(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI FastBootChanged(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI EditFeatureByte(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI EditBuildId(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI EditMachineUniqueData(QUESTION_CALLBACK_CONTEXT *Context);

// The text-entry dialog of a machine data field (Field: Capacity characters, the NUL included;
// Name: the dialog's first line). Shows the current value (split over indented lines when long),
// takes at most Capacity - 1 characters and puts them into Field; a single space clears Field.
// Escape, a dialog error or an empty entry leave Field as it was; the dialog's status is returned
// (the locate failure without the dialog component).
EFI_STATUS EditTextField(CHAR16 *Field, UINT16 Capacity, const CHAR16 *Name, BOOLEAN ClearAllowed);

// Sends one request through the SMM communication protocol: the buffer (request GUID, UINTN
// payload length, payload) is placed in a free conventional region of the communication region
// table (from the second descriptor on), the payload is copied in before and back out after the
// call, and only the descriptor taken is given back. EFI_OUT_OF_RESOURCES without a region,
// EFI_NOT_FOUND without the protocol; otherwise Communicate's status.
EFI_STATUS SmmRequest(const EFI_GUID &Request, VOID *Payload, UINTN PayloadSize);
// A second buffer in the communication region for data a request points to (the factory-data
// text): Size bytes, zeroed; *Region is the descriptor taken (give it back with
// SmmReleaseRegionBuffer). Null when no region is free.
VOID *SmmTakeRegionBuffer(UINTN Size, UINT32 *Region);
VOID SmmReleaseRegionBuffer(UINT32 Region);
// FACTORY_DATA_SMM_REQUEST with a text of TextBytes bytes (an empty text is sent as its NUL): the
// handler's status, or the failure of the request.
EFI_STATUS FactoryDataRequest(UINT8 Function, const CHAR16 *Text, UINTN TextBytes);

// Ends the credential store's update (Commit TRUE: keep the password changes; FALSE: drop them);
// when that ends the skipping of authentication, the browser's copy of ZQ_SecurityOptions is
// refreshed from the variable. Called by RouteConfig after a save with a password change pending,
// by the restore of the security settings and when the user leaves without saving
// (setup/security_options.cpp).
VOID RefreshSecurityOptions(BOOLEAN Commit);
