// Assembly of Configurator's string packages from the generated tables.
#include "setup/forms/setup_strings.h"

#include "platform/hii_string_package.h"

namespace {

// Looks up strings by language and ID, and lays the language packages end to end in one buffer.
// Each package is sized and written from a source whose callback gets its table entry as context,
// turns that pointer back into an index, and shares the public lookup's en-US fallback.
const CHAR16 *SetupText(const VOID *Context, UINTN Id) {
  const auto *Language = static_cast<const SETUP_STRING_LANGUAGE *>(Context);
  return SetupStringText(static_cast<UINTN>(Language - gSetupStringLanguages), static_cast<EFI_STRING_ID>(Id));
}

HII_STRING_SOURCE SetupSource(UINTN Index) {
  return {gSetupStringLanguages[Index].Language, 1, SETUP_STRING_COUNT, &SetupText, &gSetupStringLanguages[Index]};
}

}  // namespace

const CHAR16 *SetupStringText(UINTN LanguageIndex, EFI_STRING_ID Id) {
  if (LanguageIndex >= SETUP_LANGUAGE_COUNT || Id == 0 || Id > SETUP_STRING_COUNT) return nullptr;
  const CHAR16 *S = gSetupStringLanguages[LanguageIndex].Strings[Id];
  return S != nullptr ? S : gSetupStringLanguages[0].Strings[Id];
}

EFI_STATUS BuildSetupStringPackages(PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Total = 0;
  for (UINTN I = 0; I < SETUP_LANGUAGE_COUNT; ++I) {
    const UINTN Size = HiiStringPackageSize(SetupSource(I));
    // Checked before allocating, so an oversized package leaves Out untouched.
    if (Size > HII_PACKAGE_LENGTH_MAX) return EFI_BAD_BUFFER_SIZE;
    Total += Size;
  }
  PoolBuffer Packages;
  if (!Packages.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = Packages.Data();
  // The writer is given no limit, so this pass must use the same sources that were sized above.
  for (UINTN I = 0; I < SETUP_LANGUAGE_COUNT; ++I) At = WriteHiiStringPackage(At, SetupSource(I));
  *Out = static_cast<PoolBuffer &&>(Packages);
  return EFI_SUCCESS;
}
