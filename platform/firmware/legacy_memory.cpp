// The legacy memory region in firmware: physical memory below 1 MiB, identity-mapped during boot
// services.
#include "platform/legacy_memory.h"

EFI_STATUS GetLegacyMemoryRegion(UINTN *Base, UINTN *Size) {
  if (Base == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Base = 0;
  *Size = LEGACY_MEMORY_LIMIT;
  return EFI_SUCCESS;
}
