// Disk-0 maps: after each list reconciliation Sequencer records the text form of the device path
// of every listed option, in list order, stores the record (ZQ_Disk0MapForUefiBootOrder or
// ZQ_Disk0MapForLegacyBootOrder, layout in bootmanager/platform_variables.h) and hands it to the
// disk-0 map handler in system management mode. A fast boot hands the stored record over again.
//
// The message (interfaces/disk0_map_smm.h) goes through EFI_SMM_COMMUNICATION_PROTOCOL in a
// buffer taken from the SMM communication region table.
//
// Typical use (end of a reconciliation):
//   BuildUefiDisk0Map(&UefiList);       // writes the variable, delivers with kind 0
//   ...
//   // fast boot: hand the stored record over again
//   DeliverDisk0Map(Stored, StoredSize, DISK0_MAP_KIND_UEFI);
#pragma once

#include <stddef.h>

#include "bootmanager/platform_variables.h"
#include "interfaces/disk0_map_smm.h"
#include "platform/smm_region.h"
#include "platform/uefi_smm.h"

// Region table descriptors outside 40..DISK0_REGION_DESCRIPTOR_SIZE_MAX bytes make the table
// unusable; at most DISK0_REGION_WALK_LIMIT descriptors are looked at.
inline constexpr UINT32 DISK0_REGION_DESCRIPTOR_SIZE_MAX = SMM_REGION_DESCRIPTOR_SIZE_MAX;
inline constexpr UINT32 DISK0_REGION_WALK_LIMIT = 1024;

// Records the UEFI list: each readable option's path (a short-form hard-drive path replaced by its
// expansion when one is found) as text. At least one text: ZQ_Disk0MapForUefiBootOrder is written
// and the record delivered with kind 0; none: a size-0 message is delivered and the variable kept.
VOID BuildUefiDisk0Map(const BOOT_ORDER_LIST *List);
// The same over the legacy list (no expansion), ZQ_Disk0MapForLegacyBootOrder, kind 1.
VOID BuildLegacyDisk0Map(const BOOT_ORDER_LIST *List);

// Hands a record (or none: Record null or Size 0) to the SMM handler. EFI_OUT_OF_RESOURCES without
// the region table or a free conventional region of Size + 64 bytes; EFI_NOT_FOUND without the
// communication protocol; otherwise the status the handler left in the buffer. Every region from
// index 1 on is marked conventional memory again before the return.
EFI_STATUS DeliverDisk0Map(const VOID *Record, UINTN Size, UINT32 Kind);

// The text record for a list in a new pool buffer: the same walk as the builders, without writing
// or delivering. *Count is the number of texts; EFI_NOT_FOUND (nothing allocated) when no text was
// produced, EFI_OUT_OF_RESOURCES on exhaustion.
EFI_STATUS CollectDisk0Map(const BOOT_ORDER_LIST *List, BOOLEAN ExpandShortForm, PoolBuffer *Record, UINT64 *Count);

// Forgets the located communication protocol (for a host process that runs several boots).
VOID ResetDisk0MapState();
