// Whether a device or an option's device is present, protected descriptions and device matching.
//
// The presence tests look the path up among the firmware's handles; the protected-description
// table is member 45 of PLATFORM_SERVICES_PROTOCOL; the PCI match ties a BBS table entry to the
// inventory device whose path it names.
#pragma once

#include "bootmanager/load_options.h"
#include "bootorder/device_inventory.h"
#include "platform/uefi_legacy.h"
#include "platform/uefi_protocols.h"

// The protected-description table is read for at most this many strings.
inline constexpr UINTN PROTECTED_DESCRIPTION_LIMIT = 256;

// Whether a device path names a handle exactly (the end node aside): first a handle with block
// I/O, else one with a simple file system, else one with load file. Returns the block I/O interface
// when the block I/O handle matched; *Present is TRUE for any match.
EFI_BLOCK_IO_PROTOCOL *IsDevicePathPresent(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Present);
// The same for an option; a short-form hard-drive path is expanded first (not present when it
// cannot be expanded).
EFI_BLOCK_IO_PROTOCOL *IsOptionPresent(const BOOT_LOAD_OPTION *Option, BOOLEAN *Present);

// TRUE for a UEFI option (non-BBS path) whose description is in the platform's protected table.
BOOLEAN IsProtectedDescription(const BOOT_LOAD_OPTION *Option);

// Network mode: TRUE at once when both paths end with IPv4 or both with IPv6 nodes. Otherwise (and
// always in plain mode) DevicePathMatches(A, B).
BOOLEAN DeviceMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, BOOLEAN NetworkMode);

// The PCI function at the BBS entry's bus/device/function exists and its device path matches Path
// (DeviceMatches, in network mode when NetworkMode is TRUE). The legacy adoption of device options
// asks in plain mode, the legacy reconciliation in network mode.
BOOLEAN PciFunctionOfBbsEntryMatches(const BBS_TABLE &Entry, const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN NetworkMode);
