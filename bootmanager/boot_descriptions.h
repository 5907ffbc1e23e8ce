// Descriptions of new UEFI boot options: a chain of builders tried in a fixed order on a device
// handle (a block-I/O or file-system handle); the first that produces a non-empty text wins.
//
//   CHAR16 *Text = GetBootDescription(Handle);   // new pool string, owned by the caller
//   ...
//   FreePool(Text);
//
// Everything the builders read from devices (USB descriptors, IDENTIFY and INQUIRY data, controller
// names, description strings, device paths) is untrusted: reads are bounded and sizes checked.
#pragma once

#include "platform/uefi_base.h"

// A builder returns a new pool string, or null when it does not apply to the handle.
typedef CHAR16 *(*DESCRIPTION_BUILDER)(EFI_HANDLE Handle);

// "<manufacturer> <product> <serial>" of the USB device that owns the handle's path.
CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle);
// The ATA model (IDE, AHCI) or SCSI "<vendor> <product>" from the disk-info protocol.
CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle);
// From the controller name that the managing NVMe driver gives for the namespace.
CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle);
// A copy of the handle's DEVICE_DESCRIPTION_PROTOCOL string.
CHAR16 *DescribeByDescriptionProtocol(EFI_HANDLE Handle);
// A generic text from the kind of the handle's device path ("Hard Drive", "IPV4 Network", ...);
// never null unless the pool is exhausted.
CHAR16 *DescribeByPathKind(EFI_HANDLE Handle);

inline constexpr DESCRIPTION_BUILDER DescriptionBuilders[] = {
    DescribeUsbDevice, DescribeDiskInfoDevice, DescribeNvmeDevice, DescribeByDescriptionProtocol, DescribeByPathKind,
};

// The first non-empty result of the builders; null only when the pool is exhausted.
CHAR16 *GetBootDescription(EFI_HANDLE Handle);

// The driver that manages Controller: the agent of the first by-driver open of one of its
// protocols made for the controller itself; with a Child, only an agent that also has Child open
// by child controller. Null when there is none.
EFI_HANDLE ControllerDriver(EFI_HANDLE Controller, EFI_HANDLE Child);

// The controller name of (Controller, Child) from Driver's component name interfaces: first
// EFI_COMPONENT_NAME2_PROTOCOL asked in the first language of its RFC 4646 list (up to the first
// ';'), then, when that is absent or gives no name, EFI_COMPONENT_NAME_PROTOCOL asked in the first
// three-letter code of its ISO 639-2 list. A driver that offers one language is asked in exactly
// its supported-languages string. Null when neither names the controller; the string belongs to
// the driver.
const CHAR16 *DriverControllerName(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child);

// In place: drops leading spaces and reduces every run of spaces to one (a single trailing space
// can remain). Null is ignored.
VOID CompactSpaces(CHAR16 *String);

// Bounds on what the builders read.
inline constexpr UINTN USB_STRING_MAX_CHARS = 127;          // a string descriptor holds at most 126
inline constexpr UINTN CONTROLLER_NAME_MAX_CHARS = 256;
inline constexpr UINT32 ATA_IDENTIFY_DATA_SIZE = 512;
inline constexpr UINT32 SCSI_INQUIRY_DATA_SIZE = 96;
