// The legacy memory region on the host: the emulated CSM's low-memory image, handed out through
// EMULATED_HARDWARE_PROTOCOL. Without an emulated CSM there is no region.
#include "emulator/hardware_protocol.h"
#include "platform/legacy_memory.h"
#include "platform/services.h"

EFI_STATUS GetLegacyMemoryRegion(UINTN *Base, UINTN *Size) {
  if (Base == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Base = 0;
  *Size = 0;
  EMULATED_HARDWARE_PROTOCOL *Hw =
      LocateProtocolInterface<EMULATED_HARDWARE_PROTOCOL>(gEmulatedHardwareProtocolGuid);
  if (Hw == nullptr || Hw->GetLegacyMemory == nullptr) return EFI_UNSUPPORTED;
  VOID *Memory = nullptr;
  UINTN MemorySize = 0;
  EFI_STATUS Status = Hw->GetLegacyMemory(&Memory, &MemorySize);
  if (EFI_ERROR(Status)) return Status;
  if (Memory == nullptr || MemorySize == 0) return EFI_UNSUPPORTED;
  *Base = reinterpret_cast<UINTN>(Memory);
  *Size = MemorySize;
  return EFI_SUCCESS;
}
