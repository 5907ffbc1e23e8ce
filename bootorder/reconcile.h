// Boot-order reconciliation of Sequencer: the UEFI pass (ZQ_UefiBootOrder) and the legacy pass
// (ZQ_LegacyBootOrder).
//
// Each pass brings three things into agreement: the Boot#### options of its kind, the devices of
// the platform inventory, and the user's vendor list. The vendor list is the master of the order:
// the pass applies the arrangement the user stored in setup, adds what is new, drops what is gone,
// rewrites BootOrder from the lists, and hands the result to setup (string marshal) and to SMM
// (disk-0 map). Each pass ends by signalling its done event.
//
// Typical use (the boot-order pass of a full boot):
//   ReconcileUefiList();     // signals UEFI_ORDER_DONE_EVENT
//   ReconcileLegacyList();   // signals LEGACY_ORDER_DONE_EVENT; does nothing else without a CSM
//   ... later, the setup pages: IsLegacyAvailable() ...
//
// All list routines work on a 104-byte BOOT_ORDER_LIST in memory, walk at most EntryCount()
// entries and never append beyond BOOT_ORDER_LIST_MAX.
#pragma once

#include "bootmanager/platform_variables.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_options.h"
#include "platform/uefi_base.h"

// Done events: "signalled" by installing a protocol of this GUID on a new handle and uninstalling
// it at once, so that protocol-notify listeners run.
inline constexpr EFI_GUID gUefiOrderDoneEventGuid = {0x55E74ABC, 0xB433, 0x4BD1, {0x8B, 0x98, 0xEF, 0xBD, 0xCB, 0xD9, 0xE8, 0x5A}};
inline constexpr EFI_GUID gLegacyOrderDoneEventGuid = {0x680FD8D3, 0xF70B, 0x44A3, {0x99, 0x4A, 0x89, 0x2D, 0x2A, 0x24, 0x29, 0x06}};

// ---- The two passes ----------------------------------------------------------------------
// Runs the UEFI reconciliation (works without the platform services) and signals the UEFI done event.
VOID ReconcileUefiList();
// Runs the legacy reconciliation when the platform services, the legacy BIOS protocol and the BBS
// table are all available; signals the legacy done event in every case.
VOID ReconcileLegacyList();

// Installs a protocol with Guid (no interface) on a new handle and uninstalls it again.
EFI_STATUS SignalOrderDoneEvent(const EFI_GUID &Guid);

// TRUE once GetBbsInfo succeeded in a legacy pass of this boot.
BOOLEAN IsLegacyAvailable();

// Forgets the first-pass and legacy-available flags (for tests and a host process that runs
// several boots). The working arrays are reset by ResetDeviceCategoryState.
VOID ResetReconcileState();

// ---- Steps (exposed for tests) -----------------------------------------------------------
// At most one merge of two identical short-form hard-drive options per call: the earlier option's
// number leaves BootOrder, the later option's variable and backup are deleted, and the earlier
// option's content is stored under the later number (with the later tag) at the earlier position.
// TRUE when a pair was merged.
BOOLEAN MergeDuplicateOptions();

// Rebuilds the kind's existing-option array (bootable options of the kind, OptionType 0, in
// CollectBootOptions order); options the inventory calls disabled get TAG_BOOT_BLOCKED instead.
VOID CollectExistingOptions(DEVICE_KIND Kind, const PLATFORM_SERVICES_PROTOCOL *Services);

// Rebuilds the kind's present-device array of Capacity entries from the inventory, the existing
// options and the tracked devices, sorted by SortKey. BbsTable is used by the legacy kind only.
VOID CollectPresentDevices(DEVICE_KIND Kind, const PLATFORM_SERVICES_PROTOCOL *Services, UINTN Capacity,
                           const BBS_TABLE_VIEW *BbsTable);

// Default lists: ModeEnabled kept, present devices then remaining existing options, all enabled.
VOID BuildDefaultUefiList(BOOT_ORDER_LIST *List);
VOID BuildDefaultLegacyList(BOOT_ORDER_LIST *List);

// List maintenance; each returns TRUE when it changed the list.
BOOLEAN AddMissingEntries(DEVICE_KIND Kind, BOOT_ORDER_LIST *List);
BOOLEAN RemoveStaleEntries(DEVICE_KIND Kind, BOOT_ORDER_LIST *List);
BOOLEAN FollowBootOrder(BOOT_ORDER_LIST *List);
BOOLEAN MoveNetworkLast(DEVICE_KIND Kind, BOOT_ORDER_LIST *List);
