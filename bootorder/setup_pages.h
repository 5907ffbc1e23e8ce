// Sequencer's boot-order pages in setup: the two vendor lists shown as ordered-list questions in
// the "Boot Options" form that Configurator hosts (SETUP_FORM_HOST_PROTOCOL), one option per list
// entry naming the device and whether the entry is disabled.
//
// The user reorders entries with the ordered list (its storage is the list's Sequence field); an
// action on the question reaches ToggleUefiEntry / ToggleLegacyEntry through the question-callback
// registry (questions 0x3107 / 0x3106) and flips the entry's Enabled byte in the browser's pending
// copy, unless ZQ_BootOptions forbids that kind of device. The change reaches the variable when the
// user saves setup; the next full boot's reconciliation applies a new Sequence.
//
// Wiring (bootorder/boot_order_pass.cpp and the entry):
//   RegisterBootOrderQuestions();                        // at entry: 0x3106, then 0x3107, member 40
//   SETUP_FORM_BUILD_EVENT   -> BuildUefiPage, BuildLegacyPage     (armed by the full pass)
//   SETUP_FORM_REFRESH_EVENT -> RefreshUefiPage, RefreshLegacyPage
//
// Each build replaces what the form holds between the block's start label and the end label. A
// missing host protocol, op-code buffer or string skips the page.
#pragma once

#include "bootmanager/platform_variables.h"
#include "bootorder/device_inventory.h"
#include "interfaces/question_callback_registry.h"
#include "interfaces/setup_form_host.h"

inline constexpr EFI_QUESTION_ID SETUP_QUESTION_UEFI_BOOT_ORDER = 0x3107;
inline constexpr EFI_QUESTION_ID SETUP_QUESTION_LEGACY_BOOT_ORDER = 0x3106;
// Ordered-list shape: the value is the list's Sequence (offset 2), up to 25 one-byte entries.
inline constexpr UINT16 SETUP_BOOT_ORDER_VAR_OFFSET = 2;
inline constexpr UINT8 SETUP_BOOT_ORDER_MAX_CONTAINERS = 25;
inline constexpr UINT8 SETUP_BOOT_ORDER_OPTION_FLAGS = 0x04;
// An entry text holds at most this many characters (the buffer has one more for the NUL).
inline constexpr UINTN SETUP_ENTRY_TEXT_MAX_CHARS = 80;

// Entry step 2: registers 0x3106 (legacy) and, when that succeeded, 0x3107 (UEFI) with the
// question-callback registry; only when both succeeded calls member 40 of
// PLATFORM_SERVICES_PROTOCOL with the interface. Everything is skipped without the registry.
VOID RegisterBootOrderQuestions();

// Notifications of SETUP_FORM_BUILD_EVENT and SETUP_FORM_REFRESH_EVENT.
VOID EFIAPI BuildUefiPage(EFI_EVENT Event, VOID *Context);
VOID EFIAPI BuildLegacyPage(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RefreshUefiPage(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RefreshLegacyPage(EFI_EVENT Event, VOID *Context);

// Question callbacks. EFI_INVALID_PARAMETER for a missing context, another question, a missing
// value or an entry number outside the list; EFI_NOT_FOUND when the browser has no pending copy of
// the list; the load status when the entry's Boot#### cannot be read; EFI_UNSUPPORTED when
// ZQ_BootOptions forbids the entry's device class (nothing changes); else the status of handing
// the flipped list back to the browser.
EFI_STATUS EFIAPI ToggleUefiEntry(QUESTION_CALLBACK_CONTEXT *Context);
EFI_STATUS EFIAPI ToggleLegacyEntry(QUESTION_CALLBACK_CONTEXT *Context);

// The text of one list entry: device name or legacy category prefix, the description of an
// option that is not a device option, and the "(Disabled)" mark, cut to 80 characters with "..."
// so that the mark always shows. ComposeEntryText fills Text (SETUP_ENTRY_TEXT_MAX_CHARS + 1
// characters); EntryText also creates the string in the setup package and returns its ID. FALSE
// when the entry has no text (or, for EntryText, the string could not be created).
BOOLEAN ComposeEntryText(DEVICE_KIND Kind, UINT16 OptionNumber, BOOLEAN Disabled,
                         CHAR16 (&Text)[SETUP_ENTRY_TEXT_MAX_CHARS + 1]);
BOOLEAN EntryText(DEVICE_KIND Kind, UINT16 OptionNumber, BOOLEAN Disabled, EFI_STRING_ID *StringId);

// What the last build remembered for a kind (for tests): the list's Count and each position's
// string ID (0 where the entry had no text).
struct SETUP_PAGE_STATE {
  BOOLEAN Built;
  UINT16 Count;
  EFI_STRING_ID EntryString[BOOT_ORDER_LIST_MAX];
};
const SETUP_PAGE_STATE *GetSetupPageState(DEVICE_KIND Kind);
// The legacy hint's string ID when the legacy block shows the hint; 0 otherwise.
EFI_STRING_ID SetupLegacyHintString();

// Forgets the remembered pages (a freshly loaded image; the host runs many boots in one process).
VOID ResetSetupPagesState();
