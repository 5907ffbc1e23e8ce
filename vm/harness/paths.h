// Device paths as the harness reports them, and a count of the ConnectController calls made while
// a library function runs.
#pragma once

#include "platform/device_path.h"

namespace vm {

// Paths that handles carry are bounded by this before any walk.
inline constexpr UINTN kMaxHandlePath = 4096;

// The handle's device path and its size (end node included); null when it has none or the path
// does not end within kMaxHandlePath bytes.
const EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle, UINTN *Size);

// Size of Path (end node included) within MaxSize bytes; 0 when it does not end there.
UINTN BoundedPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);

// "ZQVM RESULT <key> <text of Path>" ("-" for a null path).
VOID ReportPathText(const CHAR8 *Key, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size);

// While alive, every ConnectController call through the boot services table is counted (and
// passed on). Scopes do not nest.
class ConnectCounter {
 public:
  ConnectCounter();
  ~ConnectCounter();
  ConnectCounter(const ConnectCounter &) = delete;
  ConnectCounter &operator=(const ConnectCounter &) = delete;
  UINTN Calls() const;
};

// Number of handles in the handle database.
UINTN HandleCount();

// Connects every handle recursively (the harness does not rely on the firmware having done it).
VOID ConnectEverything();

}  // namespace vm
