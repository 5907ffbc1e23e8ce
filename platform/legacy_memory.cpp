// Bounded reads of real-mode strings in the legacy memory region.
#include "platform/legacy_memory.h"

EFI_STATUS ReadLegacyAsciiString(UINT16 Segment, UINT16 Offset, UINTN MaxChars, CHAR8 *Out, UINTN OutChars,
                                 UINTN *Length) {
  if (Out == nullptr || OutChars == 0 || Length == nullptr) return EFI_INVALID_PARAMETER;
  Out[0] = 0;
  *Length = 0;
  const UINTN Linear = LegacyLinearAddress(Segment, Offset);
  if (Linear == 0) return EFI_NOT_FOUND;

  UINTN Base = 0, Size = 0;
  EFI_STATUS Status = GetLegacyMemoryRegion(&Base, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size > LEGACY_MEMORY_LIMIT) Size = LEGACY_MEMORY_LIMIT;
  if (Linear >= Size) return EFI_INVALID_PARAMETER;

  // Physical memory in firmware, the emulator's image on the host: read it byte by byte, never
  // past the region's end.
  const volatile UINT8 *Bytes = reinterpret_cast<const volatile UINT8 *>(Base + Linear);
  const UINTN Available = Size - Linear;
  UINTN Limit = MaxChars;
  if (Limit > OutChars - 1) Limit = OutChars - 1;
  if (Limit > Available) Limit = Available;
  UINTN Count = 0;
  while (Count < Limit) {
    const UINT8 C = Bytes[Count];
    if (C == 0) break;
    Out[Count++] = static_cast<CHAR8>(C);
  }
  Out[Count] = 0;
  *Length = Count;
  return EFI_SUCCESS;
}
