// Fuzzes the Boot####/Driver#### validator: any bytes of any size must be either refused or
// described by a layout whose parts all lie inside the variable.
#include <stddef.h>
#include <stdint.h>

#include "bootmanager/load_options.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  LOAD_OPTION_LAYOUT Layout;
  if (EFI_ERROR(ValidateLoadOptionBytes(Data, Size, &Layout))) return 0;

  Check(Size > 6);
  Check(Layout.DescriptionOffset == 6 && Layout.DescriptionSize >= 2 && Layout.DescriptionSize % 2 == 0);
  Check(Layout.FilePathOffset == 6 + Layout.DescriptionSize);
  Check(Layout.FilePathSize >= 4 && Layout.FilePathSize <= Layout.FilePathListLength);
  Check(Layout.OptionalDataOffset == Layout.FilePathOffset + Layout.FilePathListLength);
  Check(Layout.OptionalDataOffset + Layout.OptionalDataSize + (Layout.HasTrailer ? 8 : 0) == Size);
  // The description ends with its NUL, the path with an end-of-entire-path node.
  const uint8_t *Nul = Data + Layout.FilePathOffset - 2;
  Check(Nul[0] == 0 && Nul[1] == 0);
  // Re-walk the first instance: whole nodes of at least 4 bytes, exactly one end-of-entire-path
  // node, and it is the last.
  size_t Off = 0;
  bool SawEnd = false;
  while (Off < Layout.FilePathSize) {
    Check(!SawEnd && Layout.FilePathSize - Off >= 4);
    const uint8_t *Node = Data + Layout.FilePathOffset + Off;
    const size_t Len = Node[2] | (Node[3] << 8);
    Check(Len >= 4 && Len <= Layout.FilePathSize - Off);
    SawEnd = Node[0] == 0x7F && Node[1] == 0xFF;
    Off += Len;
  }
  Check(SawEnd);
  return 0;
}
