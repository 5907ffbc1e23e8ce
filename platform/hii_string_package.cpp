// HII string packages from string tables; see platform/hii_string_package.h.
#include "platform/hii_string_package.h"

namespace {

// A SKIP1 block counts its IDs in one byte.
constexpr UINTN kSkipRunMax = 0xFF;

// Counts the terminating NUL, so "en-US" gives 6.
UINTN AsciiBytes(const CHAR8 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return N + 1;
}

// Bytes, not characters, and the NUL is included: an empty string gives 2.
UINTN Ucs2Bytes(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

// IDs from Id on (up to kSkipRunMax) whose text is left out.
UINTN SkipRun(const HII_STRING_SOURCE &Source, UINTN Id) {
  // The bound on Id + Run is tested before Text is called, so Text is not asked for an ID above
  // Count. Both callers come here with an ID whose text is null, so the run is at least 1 and
  // their loops advance.
  UINTN Run = 0;
  while (Id + Run <= Source.Count && Run < kSkipRunMax && Source.Text(Source.Context, Id + Run) == nullptr) ++Run;
  return Run;
}

}  // namespace

// Walks the IDs exactly as WriteHiiStringPackage does, and the result is both the room callers set
// aside and the length in the package header. A change to the block layout must be made in both.
// Text is called again in the second pass and has to give the same strings.
UINTN HiiStringPackageSize(const HII_STRING_SOURCE &Source) {
  UINTN Size = HII_STRING_PACKAGE_FIXED_SIZE + AsciiBytes(Source.Language);
  for (UINTN Id = 1; Id <= Source.Count;) {
    const CHAR16 *S = Source.Text(Source.Context, Id);
    if (S != nullptr) {
      // One byte of block type, then the text with its NUL: "OK" takes 1 + 6 = 7 bytes.
      Size += 1 + Ucs2Bytes(S);
      ++Id;
    } else {
      // Each block is a type byte and a count byte. 300 left-out IDs become runs of 255 and 45,
      // thus 4 bytes.
      Size += 2;
      Id += SkipRun(Source, Id);
    }
  }
  return Size + 1;  // EFI_HII_SIBT_END
}

UINT8 *WriteHiiStringPackage(UINT8 *At, const HII_STRING_SOURCE &Source) {
  const UINTN LanguageBytes = AsciiBytes(Source.Language);
  const UINT32 HdrSize = static_cast<UINT32>(HII_STRING_PACKAGE_FIXED_SIZE + LanguageBytes);
  WriteUnaligned32(At, HiiPackageWord(static_cast<UINT32>(HiiStringPackageSize(Source)), EFI_HII_PACKAGE_STRINGS));
  WriteUnaligned32(At + 4, HdrSize);
  WriteUnaligned32(At + 8, HdrSize);  // the string blocks follow the header at once
  SetMem(At + 12, sizeof(CHAR16) * 16, 0);  // LanguageWindow: unused
  WriteUnaligned16(At + 44, Source.LanguageName);
  CopyMem(At + HII_STRING_PACKAGE_FIXED_SIZE, Source.Language, LanguageBytes);
  At += HdrSize;
  for (UINTN Id = 1; Id <= Source.Count;) {
    const CHAR16 *S = Source.Text(Source.Context, Id);
    if (S == nullptr) {
      const UINTN Run = SkipRun(Source, Id);
      *At++ = EFI_HII_SIBT_SKIP1;
      *At++ = static_cast<UINT8>(Run);
      Id += Run;
      continue;
    }
    *At++ = EFI_HII_SIBT_STRING_UCS2;
    // The body runs before the test so that the NUL is written too, even for an empty string.
    // Writes are unaligned because the one-byte block types can leave the text at an odd address.
    do {
      WriteUnaligned16(At, static_cast<UINT16>(*S));
      At += 2;
    } while (*S++ != 0);
    ++Id;
  }
  *At++ = EFI_HII_SIBT_END;
  return At;
}

EFI_STATUS BuildHiiStringPackageList(const EFI_GUID &ListGuid, const HII_STRING_SOURCE *Sources, UINTN Count,
                                     PoolBuffer *Out) {
  if (Out == nullptr || (Sources == nullptr && Count != 0)) return EFI_INVALID_PARAMETER;
  // Starts with the parts present even when Count is 0: the list header and the closing end
  // package.
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (UINTN i = 0; i < Count; ++i) {
    const UINTN Size = HiiStringPackageSize(Sources[i]);
    if (Size > HII_PACKAGE_LENGTH_MAX) return EFI_BAD_BUFFER_SIZE;
    Total += Size;
  }
  if (Total > 0xFFFFFFFFu) return EFI_BAD_BUFFER_SIZE;
  // Built in a local buffer and moved to Out at the end, so a failed call leaves Out as it was.
  PoolBuffer List;
  if (!List.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = List.Data();
  CopyMem(At, &ListGuid, sizeof(EFI_GUID));
  WriteUnaligned32(At + sizeof(EFI_GUID), static_cast<UINT32>(Total));
  At += sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN i = 0; i < Count; ++i) At = WriteHiiStringPackage(At, Sources[i]);
  WriteUnaligned32(At, HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
  *Out = static_cast<PoolBuffer &&>(List);
  return EFI_SUCCESS;
}
