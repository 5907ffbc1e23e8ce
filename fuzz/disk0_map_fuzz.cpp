// Fuzzes the disk-0 map record parser: a record it accepts yields exactly its count of strings,
// each ending with a NUL inside the record.
#include <stddef.h>
#include <stdint.h>

#include "bootmanager/platform_variables.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Disk0MapView View;
  if (EFI_ERROR(View.Parse(Data, Size))) return 0;
  UINTN Offset = 0;
  UINT64 Strings = 0;
  const UINT8 *S = nullptr;
  UINTN Bytes = 0;
  while (View.Next(&Offset, &S, &Bytes)) {
    Check(S >= Data + 8 && S + Bytes <= Data + Size && Bytes >= 2);
    Check(S[Bytes - 1] == 0 && S[Bytes - 2] == 0);
    ++Strings;
  }
  Check(Strings == View.Count());
  Check(8 + Offset == Size);
  return 0;
}
