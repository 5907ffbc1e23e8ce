// Hands bytes out through a caller's buffer the way UEFI protocol functions do. Host only.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/uefi_base.h"

namespace emu {

// Copies Size bytes to Out when *OutSize is large enough; otherwise sets *OutSize to the size
// needed and returns EFI_BUFFER_TOO_SMALL. A null size, or a null buffer that would be written,
// is EFI_INVALID_PARAMETER.
inline EFI_STATUS CopyOut(const uint8_t *Data, uint32_t Size, VOID *Out, UINT32 *OutSize) {
  if (OutSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*OutSize < Size) {
    *OutSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Out, Data, Size);
  *OutSize = Size;
  return EFI_SUCCESS;
}

}  // namespace emu
