// Assembly of Configurator's string packages from the generated tables.
#include "setup/forms/setup_strings.h"

namespace {

UINTN AsciiBytes(const CHAR8 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return N + 1;
}

UINTN Ucs2Bytes(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

UINTN StringPackageSize(UINTN Index) {
  const SETUP_STRING_LANGUAGE &L = gSetupStringLanguages[Index];
  UINTN Size = HII_STRING_PACKAGE_FIXED_SIZE + AsciiBytes(L.Language);
  for (UINTN Id = 1; Id <= SETUP_STRING_COUNT; ++Id)
    Size += 1 + Ucs2Bytes(SetupStringText(Index, static_cast<EFI_STRING_ID>(Id)));
  return Size + 1;  // EFI_HII_SIBT_END
}

UINT8 *WriteStringPackage(UINT8 *At, UINTN Index, UINTN Size) {
  const SETUP_STRING_LANGUAGE &L = gSetupStringLanguages[Index];
  const UINTN LanguageBytes = AsciiBytes(L.Language);
  const UINT32 HdrSize = static_cast<UINT32>(HII_STRING_PACKAGE_FIXED_SIZE + LanguageBytes);
  WriteUnaligned32(At, HiiPackageWord(static_cast<UINT32>(Size), EFI_HII_PACKAGE_STRINGS));
  WriteUnaligned32(At + 4, HdrSize);
  WriteUnaligned32(At + 8, HdrSize);  // the string blocks follow the header at once
  // LanguageWindow (bytes 12-43) stays zero.
  WriteUnaligned16(At + 44, 1);       // string 1 is the language's own name
  CopyMem(At + HII_STRING_PACKAGE_FIXED_SIZE, L.Language, LanguageBytes);
  At += HdrSize;
  for (UINTN Id = 1; Id <= SETUP_STRING_COUNT; ++Id) {
    *At++ = EFI_HII_SIBT_STRING_UCS2;
    const CHAR16 *S = SetupStringText(Index, static_cast<EFI_STRING_ID>(Id));
    do {
      WriteUnaligned16(At, static_cast<UINT16>(*S));
      At += 2;
    } while (*S++ != 0);
  }
  *At++ = EFI_HII_SIBT_END;
  return At;
}

}  // namespace

const CHAR16 *SetupStringText(UINTN LanguageIndex, EFI_STRING_ID Id) {
  if (LanguageIndex >= SETUP_LANGUAGE_COUNT || Id == 0 || Id > SETUP_STRING_COUNT) return nullptr;
  const CHAR16 *S = gSetupStringLanguages[LanguageIndex].Strings[Id];
  return S != nullptr ? S : gSetupStringLanguages[0].Strings[Id];
}

EFI_STATUS BuildSetupStringPackages(PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Sizes[SETUP_LANGUAGE_COUNT];
  UINTN Total = 0;
  for (UINTN I = 0; I < SETUP_LANGUAGE_COUNT; ++I) {
    Sizes[I] = StringPackageSize(I);
    if (Sizes[I] > HII_PACKAGE_LENGTH_MAX) return EFI_BAD_BUFFER_SIZE;
    Total += Sizes[I];
  }
  PoolBuffer Packages;
  if (!Packages.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = Packages.Data();
  for (UINTN I = 0; I < SETUP_LANGUAGE_COUNT; ++I) At = WriteStringPackage(At, I, Sizes[I]);
  *Out = static_cast<PoolBuffer &&>(Packages);
  return EFI_SUCCESS;
}
