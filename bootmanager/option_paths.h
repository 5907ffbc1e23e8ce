// TEMPORARY shim until the classification predicates live in the library.
#pragma once
#include "bootmanager/load_options.h"
BOOLEAN IsUsbOption(const BOOT_LOAD_OPTION *Option);
BOOLEAN IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL *Path);
