// A minimal EFI application: returns EFI_SUCCESS at once. Built for x64 and for IA-32 as the
// \EFI\BOOT\BOOTX64.EFI of test volumes, so that the default-file checks see a real image of each
// machine type. It needs nothing from the firmware, so it carries no UEFI definitions of its own.
#include <stdint.h>

extern "C" uintptr_t ZqVmTinyEntry(void *ImageHandle, void *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return 0;
}
