// Files on the partition the harness was started from (the test ESP).
#pragma once

#include "platform/memory.h"
#include "platform/uefi_protocols.h"

namespace vm {

// The handle of the partition the harness was loaded from; null when the loaded image names none.
EFI_HANDLE EspDeviceHandle();

// Reads a whole file into a new pool buffer. Files above MaxSize bytes are refused with
// EFI_BAD_BUFFER_SIZE.
EFI_STATUS ReadEspFile(const CHAR16 *Path, UINTN MaxSize, PoolBuffer *Contents);

// A new pool device path: the ESP's device path followed by a file-path node for Path. Null when
// the ESP has no device path or the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL *EspFileDevicePath(const CHAR16 *Path);

}  // namespace vm
