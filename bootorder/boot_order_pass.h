// Sequencer's driver start-up and its boot-order pass.
//
// The entry (bootorder/sequencer_entry.cpp) calls, in this order:
//   StartSequencerLibrary(ImageHandle, SystemTable);  // tables, HII database, platform query
//   RegisterBootOrderQuestions();                     // setup question callbacks, member-40 call
//   DemandFullBootIfListsUnusable();                  // start-up decision
//   ScheduleBootOrderPass();                          // now, or at BOOT_STATUS_POINT_PROTOCOL
//   PublishOrderVariableList();                       // status ignored
//
// RunBootOrderPass takes the fast-boot path while IsFastBootActive() holds (hand the stored setup
// strings and disk-0 maps over again, signal both done events) and the full path otherwise
// (register the string package, reconcile the UEFI then the legacy list, arm the setup-page
// notifications of each). The notification event is never closed: every installation of
// BOOT_STATUS_POINT_PROTOCOL runs the pass again.
#pragma once

#include "interfaces/order_variable_list.h"
#include "interfaces/platform_moments.h"
#include "interfaces/platform_query.h"
#include "platform/uefi_hii_database.h"
#include "platform/uefi_smm.h"
#include "platform/uefi_tables.h"

// What the library start-up located; null for what the platform does not offer (yet). Only the
// services the driver uses are looked up: the HII database for the string package and the
// platform query for the order-variable list.
struct SEQUENCER_SERVICES {
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
  PLATFORM_QUERY_PROTOCOL *PlatformQuery;  // may arrive later through a protocol notification
};
const SEQUENCER_SERVICES &SequencerServices();

// Step 1 of the entry: InitializeLibrary (tables, DXE services, HOB list), then the optional
// protocols. Without PLATFORM_QUERY_PROTOCOL a notification locates it when it is installed.
VOID StartSequencerLibrary(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Step 2: the setup question callbacks 0x3106/0x3107 and the platform-services start call
// (bootorder/setup_pages.cpp).
VOID RegisterBootOrderQuestions();

// Step 4: runs the pass at once when BOOT_STATUS_POINT_PROTOCOL is installed, else arms a
// notify-signal event (TPL_CALLBACK) for its installation. The event stays for the whole boot.
EFI_STATUS ScheduleBootOrderPass();

// The pass; a notification function, also called directly with null arguments.
VOID EFIAPI RunBootOrderPass(EFI_EVENT Event, VOID *Context);

// Installs ORDER_VARIABLE_LIST_PROTOCOL naming ZQ_UefiBootOrder and ZQ_LegacyBootOrder when the
// platform query (selector 2) asks for it. EFI_SUCCESS without doing anything when the query
// protocol was never located or answers FALSE; EFI_ACCESS_DENIED once
// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL is installed; otherwise the install status.
EFI_STATUS PublishOrderVariableList();

// The HII handle of Sequencer's string package list; null until a full pass registered it.
EFI_HII_HANDLE SequencerHiiHandle();

// EFI_SUCCESS when the last full pass armed the setup-page notifications of both kinds; otherwise
// the first failing status of a registration (a kind whose registration failed has neither of its
// two notifications armed).
EFI_STATUS SetupPageNotificationStatus();

// Forgets the module state (for tests that run several boots in one process).
VOID ResetBootOrderPassState();
