// The recovery launch: from the target found by recovery_target.h to a boot attempt.
//
// GPT target: the recovery boot manager on the partition first, then the OS boot manager with
// " /RecoveryBCD" as its load options. MBR target: the marker armed, the disk's BBS entry found
// by its SATA port, NVMe controller or vendor node, and the legacy options of that entry booted.
#pragma once

#include "bootmanager/bbs_table.h"
#include "bootmanager/load_options.h"
#include "platform/uefi_base.h"
#include "platform/uefi_legacy.h"

// " /RecoveryBCD" with its NUL: the OS boot manager's load options (28 bytes).
inline constexpr CHAR16 RECOVERY_BCD_LOAD_OPTIONS[] = u" /RecoveryBCD";
static_assert(sizeof(RECOVERY_BCD_LOAD_OPTIONS) == 28);

// BBS index of a disk named by a hardware vendor node.
inline constexpr UINT16 RECOVERY_VENDOR_NODE_BBS_INDEX = 21;

// The service: GPT target, else MBR target, each after switching to the largest graphics mode.
EFI_STATUS EFIAPI LaunchLocalRecovery();
// Prepares self-encrypting drives and boots the stored target.
EFI_STATUS LaunchRecoveryTarget();
// The legacy boot of the disk: EFI_DEVICE_ERROR when its options came back, EFI_SUCCESS when no
// BBS entry belongs to the disk.
EFI_STATUS BootLegacyRecoveryDisk(EFI_HANDLE Disk);
// BBS index of the disk's entry in the table, from the disk's path: a SATA disk's entry by port,
// port-multiplier port and controller location, an NVMe disk's by controller location, a disk
// named by a hardware vendor node at RECOVERY_VENDOR_NODE_BBS_INDEX. FALSE when none.
BOOLEAN FindRecoveryBbsIndex(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, const BBS_TABLE_VIEW *Bbs, UINT16 *Index);
// Console-out graphics: the widest mode (the taller between equal widths, the lower number between
// equal sizes); mode 0 when no query succeeds. EFI_UNSUPPORTED without graphics output.
EFI_STATUS SelectLargestGraphicsMode();

// Boots one recovery option and leaves the result in its Status.
VOID BootRecoveryOption(BOOT_LOAD_OPTION *Option);
