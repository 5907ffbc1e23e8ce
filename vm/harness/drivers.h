// Loading and starting the system's .efi drivers from \zqvm\drivers on the ESP.
#pragma once

#include "platform/uefi_protocols.h"

namespace vm {

struct DriverRun {
  const CHAR8 *Name;         // "Sequencer", ...
  const CHAR16 *File;        // path on the ESP
  EFI_STATUS LoadStatus;     // EFI_NOT_STARTED until tried
  EFI_STATUS StartStatus;    // EFI_NOT_STARTED when the image did not load
  EFI_HANDLE Image;
};

inline constexpr UINTN kDriverCount = 5;

// The five drivers in their default load order.
VOID InitializeDriverRuns(DriverRun (&Runs)[kDriverCount]);

// Reads the file, loads it with LoadImage (buffer plus its file device path, so that the image's
// DeviceHandle and FilePath are those of the ESP file) and starts it. Reports
// "ZQVM DRIVER <name> <load status> <start status>".
VOID LoadAndStartDriver(DriverRun &Run);

}  // namespace vm
