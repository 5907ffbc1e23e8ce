/*
 * Reads a string from a registered package list in two passes: ask the protocol for the size, then
 * fetch into a zeroed pool buffer with room for an extra terminator. The requested language is
 * first mapped to a tag the package really has. The platform-language variant feeds the firmware's
 * current language into that lookup and falls back to English. Callers own the returned buffers.
 */
#include "platform/hii.h"

#include "platform/guids.h"
#include "platform/hii_language.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace {

EFI_HII_STRING_PROTOCOL *LocateHiiString() {
  return LocateProtocolInterface<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
}

bool LanguagesEqual(const CHAR8 *A, const CHAR8 *B) {
  UINTN i = 0;
  for (; A[i] != 0 && B[i] != 0; ++i) {
    if (A[i] != B[i]) return false;
  }
  // The loop stops where either tag ends, so this holds only when both end together: "en" against
  // "en-US" compares NUL with '-' and fails.
  return A[i] == B[i];
}

// The package's languages as a new NUL-terminated ASCII list; null when they cannot be read.
CHAR8 *PackageLanguages(EFI_HII_STRING_PROTOCOL *Hii, EFI_HII_HANDLE PackageList) {
  if (Hii->GetLanguages == nullptr) return nullptr;
  UINTN Size = 0;
  CHAR8 Probe = 0;
  // A zero size makes the first call report the space needed. Any status other than "too small"
  // means there is no list to fetch.
  if (Hii->GetLanguages(Hii, PackageList, &Probe, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0 ||
      Size > HII_LANGUAGES_MAX_BYTES)
    return nullptr;
  const UINTN Room = Size;
  CHAR8 *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Room + 1));
  if (Languages == nullptr) return nullptr;
  // Size is rewritten by the second call; a value above Room would mean the list no longer fits
  // the buffer.
  if (EFI_ERROR(Hii->GetLanguages(Hii, PackageList, Languages, &Size)) || Size > Room) {
    FreePool(Languages);
    return nullptr;
  }
  Languages[Room] = 0;
  return Languages;
}

}  // namespace

CHAR16 *HiiGetString(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const CHAR8 *Requested) {
  if (PackageList == nullptr || Requested == nullptr || Id == 0) return nullptr;
  EFI_HII_STRING_PROTOCOL *Hii = LocateHiiString();
  if (Hii == nullptr || Hii->GetString == nullptr) return nullptr;
  // The package's own tag for the requested language; the requested tag itself when the package
  // does not list its languages.
  CHAR8 Language[PLATFORM_LANGUAGE_MAX_BYTES];
  CHAR8 *Available = PackageLanguages(Hii, PackageList);
  if (Available != nullptr) {
    const BOOLEAN Matched = HiiMatchLanguage(Available, Requested, Language, sizeof Language);
    FreePool(Available);
    // A package that lists its languages but has no match ends the lookup here; the caller decides
    // about a fallback.
    if (!Matched) return nullptr;
  } else {
    UINTN i = 0;
    for (; Requested[i] != 0 && i + 1 < sizeof Language; ++i) Language[i] = Requested[i];
    // The loop also stops when the buffer is full. A tag of 63 characters fits with its NUL; a
    // longer one is refused, because a cut tag could name another language.
    if (Requested[i] != 0) return nullptr;
    Language[i] = 0;
  }

  UINTN Size = 0;
  EFI_STATUS Status = Hii->GetString(Hii, Language, PackageList, Id, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(CHAR16) || Size > HII_STRING_MAX_BYTES) return nullptr;

  // One character more than asked for, zeroed: the copy ends with a NUL even when the protocol
  // wrote a string without one.
  const UINTN Room = Size;
  CHAR16 *String = static_cast<CHAR16 *>(AllocateZeroPool(Room + sizeof(CHAR16)));
  if (String == nullptr) return nullptr;
  Status = Hii->GetString(Hii, Language, PackageList, Id, String, &Size, nullptr);
  if (EFI_ERROR(Status) || Size > Room) {
    FreePool(String);
    return nullptr;
  }
  // Room may be odd: for 7 bytes this clears index 3, bytes 6 and 7 of the 9 allocated.
  String[Room / sizeof(CHAR16)] = 0;
  // An empty string counts as absent, which lets the caller try the fallback language.
  if (String[0] == 0) {
    FreePool(String);
    return nullptr;
  }
  return String;
}

CHAR8 *GetPlatformLanguage() {
  if (gRT == nullptr) return nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || Size > PLATFORM_LANGUAGE_MAX_BYTES) return nullptr;
  const UINTN Room = Size;
  CHAR8 *Language = static_cast<CHAR8 *>(AllocateZeroPool(Room + 1));
  if (Language == nullptr) return nullptr;
  Status = gRT->GetVariable(PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, Language);
  if (EFI_ERROR(Status) || Size > Room || Language[0] == 0) {
    FreePool(Language);
    return nullptr;
  }
  Language[Room] = 0;
  return Language;
}

CHAR16 *HiiGetStringInPlatformLanguage(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id) {
  CHAR8 *Current = GetPlatformLanguage();
  CHAR16 *String = nullptr;
  if (Current != nullptr) {
    String = HiiGetString(PackageList, Id, Current);
    // Compared before Current is freed. If the platform language already is the fallback, a second
    // identical lookup is skipped.
    const bool WasFallback = LanguagesEqual(Current, HII_FALLBACK_LANGUAGE);
    FreePool(Current);
    if (String != nullptr || WasFallback) return String;
  }
  return HiiGetString(PackageList, Id, HII_FALLBACK_LANGUAGE);
}
