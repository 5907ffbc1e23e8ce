// Declares a driver's entry point: the image entry in firmware, the exported symbol that the
// emulator's dispatcher looks up in the driver's shared object on the host.
#pragma once

#include "platform/uefi_tables.h"

#if defined(ZQ_HOST)
#define ZQ_DRIVER_ENTRY extern "C" __attribute__((visibility("default")))
#else
#define ZQ_DRIVER_ENTRY extern "C"
#endif
