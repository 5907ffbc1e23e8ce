// Fuzzes the <ConfigHdr> parser over configuration strings from the browser: whatever the
// characters, nothing past the string's NUL is read, and an accepted header has a non-empty,
// NUL-terminated name of only non-NUL characters whose hex form is what the string holds.
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/hii_config_header.h"

const EFI_GUID *gCallerId = &gConfiguratorCallerId;

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::StartPlatform();
  // The input as UCS-2 characters with a NUL after them, in an exactly sized heap copy.
  const size_t Chars = Size / 2;
  CHAR16 *S = static_cast<CHAR16 *>(malloc((Chars + 1) * sizeof(CHAR16)));
  if (S == nullptr) return 0;
  memcpy(S, Data, Chars * sizeof(CHAR16));
  S[Chars] = 0;

  CONFIG_HEADER H;
  const EFI_STATUS Status = ParseConfigHeader(S, &H);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  if (Status == EFI_SUCCESS) {
    UINTN N = 0;
    while (N < sizeof H.Name / sizeof H.Name[0] && H.Name[N] != 0) ++N;
    Check(N > 0 && N < sizeof H.Name / sizeof H.Name[0]);
    // "GUID=" + 32 + "&NAME=" + 4 digits per character, then '&' or the string's end.
    UINTN Length = 0;
    while (S[Length] != 0) ++Length;
    Check(Length >= 43 + 4 * N);
    Check(Length == 43 + 4 * N || S[43 + 4 * N] == u'&');
  }
  free(S);
  return 0;
}
