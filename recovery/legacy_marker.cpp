// Updates of the legacy recovery marker in the F-segment.
#include "recovery/legacy_marker.h"

#include "platform/legacy_memory.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_legacy.h"

namespace {

// The marker bytes as the platform maps them: physical memory in firmware, the emulated legacy
// memory on the host. Null when the region does not reach the marker.
volatile UINT8 *MarkerRegion() {
  UINTN Base = 0, Size = 0;
  if (EFI_ERROR(GetLegacyMemoryRegion(&Base, &Size))) return nullptr;
  // The mapping must reach the end of the marker region, not just its start: 0xF8000 + 0x85 =
  // 0xF8085 bytes at least.
  if (Size < LEGACY_MARKER_REGION_BASE + LEGACY_MARKER_REGION_LENGTH) return nullptr;
  return reinterpret_cast<volatile UINT8 *>(Base + LEGACY_MARKER_REGION_BASE);
}

// Builds the value from single bytes, lowest first, because the field at offset 0x7B is unaligned.
// Bytes 00 08 00 00 give 0x800. The cast before the shift keeps the top byte out of a signed int's
// sign bit.
UINT32 ReadLba(volatile UINT8 *Region) {
  const UINTN At = LEGACY_MARKER_LBA_ADDRESS - LEGACY_MARKER_REGION_BASE;
  UINT32 V = 0;
  for (UINTN i = 0; i < 4; ++i) V |= static_cast<UINT32>(Region[At + i]) << (8 * i);
  return V;
}

VOID WriteLba(volatile UINT8 *Region, UINT32 Lba) {
  const UINTN At = LEGACY_MARKER_LBA_ADDRESS - LEGACY_MARKER_REGION_BASE;
  for (UINTN i = 0; i < 4; ++i) Region[At + i] = static_cast<UINT8>(Lba >> (8 * i));
}

VOID WriteArmed(volatile UINT8 *Region, UINT8 Armed) {
  Region[LEGACY_MARKER_ARMED_ADDRESS - LEGACY_MARKER_REGION_BASE] = Armed;
}

}  // namespace

EFI_STATUS UpdateLegacyRecoveryMarker(UINTN Mode, UINT32 Lba) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiLegacyRegion2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  auto *Region2 = static_cast<EFI_LEGACY_REGION2_PROTOCOL *>(Interface);

  // Checked before UnLock, so this early return leaves no region to lock again.
  volatile UINT8 *Region = MarkerRegion();
  if (Region == nullptr) return EFI_UNSUPPORTED;

  UINT32 Granularity = 0;
  Status = Region2->UnLock(Region2, LEGACY_MARKER_REGION_BASE, LEGACY_MARKER_REGION_LENGTH, &Granularity);
  if (EFI_ERROR(Status)) return Status;

  // Holds the verdict on the mode apart from Status, so that a bad mode still reaches the Lock
  // below.
  EFI_STATUS Result = EFI_SUCCESS;
  switch (Mode) {
    case LegacyMarkerClear:
      WriteLba(Region, LEGACY_MARKER_NO_LBA);
      WriteArmed(Region, 0);
      break;
    case LegacyMarkerSetLba:
      // Leaves the armed flag as it was; only the clearing and arming modes write it.
      WriteLba(Region, Lba);
      break;
    case LegacyMarkerArm:
      // With no LBA stored nothing is written, yet Result stays EFI_SUCCESS, so success does not
      // prove that the marker is armed.
      if (ReadLba(Region) != LEGACY_MARKER_NO_LBA) WriteArmed(Region, 1);
      break;
    default:
      WriteLba(Region, LEGACY_MARKER_NO_LBA);
      WriteArmed(Region, 0);
      Result = EFI_INVALID_PARAMETER;
      break;
  }

  Status = Region2->Lock(Region2, LEGACY_MARKER_REGION_BASE, LEGACY_MARKER_REGION_LENGTH, &Granularity);
  // An invalid mode outranks a Lock failure. Otherwise a Lock error is returned even though the
  // marker bytes were already written.
  return EFI_ERROR(Result) ? Result : Status;
}
