// Fuzzes the reading of BootNext, BootOrder and the Boot#### options they name into
// BOOT_LOAD_OPTION records (CollectBootOptions), over any stored bytes. Every record must be an
// option that is stored and validates, marked as BootNext only when BootNext (exactly 2 bytes)
// names it; descriptions end inside their buffers and optional data is null exactly
// when empty. Nothing leaks (LeakSanitizer).
//   input: variable records (fuzz/fuzz_variables.h)
#include "bootmanager/load_options.h"
#include "fuzz/fuzz_variables.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

#include <stdio.h>

// A broken invariant names itself on stderr before the fuzzer keeps the input.
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Platform &P = fuzz::StartPlatform();
  fuzz::VariableStore Store;
  Store.Load(Data, Size);
  Store.Install(P);

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  if (Options == nullptr) {
    Check(Count == 0);
    return 0;
  }
  size_t OrderSize = 0, NextSize = 0;
  const uint8_t *Order = Store.Value(EFI_BOOT_ORDER_VARIABLE_NAME, gEfiGlobalVariableGuid, &OrderSize);
  const uint8_t *Next = Store.Value(EFI_BOOT_NEXT_VARIABLE_NAME, gEfiGlobalVariableGuid, &NextSize);
  if (Order == nullptr) OrderSize = 0;
  Check(Count <= OrderSize / 2 + (Next != nullptr && NextSize == 2 ? 1 : 0));
  for (UINTN i = 0; i < Count; ++i) {
    const BOOT_LOAD_OPTION &O = Options[i];
    Check(O.OptionNumber <= 0xFFFF);
    // The BootNext record, and a BootOrder record of the same number, are marked.
    if (O.IsBootNext) Check(Next != nullptr && NextSize == 2 && O.OptionNumber == (Next[0] | (Next[1] << 8)));
    CHAR16 Name[9] = u"Boot0000";
    for (int d = 0; d < 4; ++d) Name[7 - d] = u"0123456789ABCDEF"[(O.OptionNumber >> (4 * d)) & 0xF];
    size_t Stored = 0;
    const uint8_t *Bytes = Store.Value(Name, gEfiGlobalVariableGuid, &Stored);
    // The record comes from a stored option that validates (options outside the fuzzed set are
    // never stored, so they cannot be collected).
    Check(Bytes != nullptr);
    LOAD_OPTION_LAYOUT Layout;
    Check(!EFI_ERROR(ValidateLoadOptionBytes(Bytes, Stored, &Layout)));
    Check(O.Description != nullptr);
    size_t Chars = 0;
    while (Chars * 2 < Layout.DescriptionSize && O.Description[Chars] != 0) ++Chars;
    Check(O.Description[Chars] == 0);
    Check(O.FilePath != nullptr);  // its copy is exactly sized: AddressSanitizer bounds the walks
    Check((O.OptionalData == nullptr) == (O.OptionalDataSize == 0));
    Check(O.OptionalDataSize == Layout.OptionalDataSize);
  }
  Check(!EFI_ERROR(ReleaseLoadOptionArray(Options, Count)));
  return 0;
}
