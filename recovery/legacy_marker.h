// The legacy recovery marker: bytes of the legacy BIOS image in the F-segment that tell the legacy
// boot code whether to start the recovery partition, and from which LBA.
//
//   0xF807A  UINT8   armed flag (1: boot the recovery partition)
//   0xF807B  UINT32  starting LBA of the recovery partition, unaligned (0xFFFFFFFF: none)
//
// The F-segment is read-only shadow RAM: every update is bracketed by UnLock and Lock of the
// legacy region protocol over LEGACY_MARKER_REGION_BASE, LEGACY_MARKER_REGION_LENGTH.
//
//   UpdateLegacyRecoveryMarker(LegacyMarkerClear, 0);
//   UpdateLegacyRecoveryMarker(LegacyMarkerSetLba, PartitionStart);
//   UpdateLegacyRecoveryMarker(LegacyMarkerArm, 0);     // armed only when an LBA is set
#pragma once

#include "platform/uefi_base.h"

inline constexpr UINT32 LEGACY_MARKER_REGION_BASE = 0xF8000;
inline constexpr UINT32 LEGACY_MARKER_REGION_LENGTH = 0x85;
inline constexpr UINT32 LEGACY_MARKER_ARMED_ADDRESS = 0xF807A;
inline constexpr UINT32 LEGACY_MARKER_LBA_ADDRESS = 0xF807B;
inline constexpr UINT32 LEGACY_MARKER_NO_LBA = 0xFFFFFFFFu;

enum LEGACY_MARKER_MODE : UINTN { LegacyMarkerClear = 0, LegacyMarkerSetLba = 1, LegacyMarkerArm = 2 };

// Applies one update. Any other mode clears the marker and returns EFI_INVALID_PARAMETER. Without
// the legacy region protocol returns LocateProtocol's status and changes nothing; an UnLock
// failure is returned likewise. EFI_UNSUPPORTED when the F-segment is not addressable.
EFI_STATUS UpdateLegacyRecoveryMarker(UINTN Mode, UINT32 Lba);
