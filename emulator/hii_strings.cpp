#include "emulator/hii_strings.h"

#include <cstring>
#include <type_traits>

#include "emulator/emulator.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI UnsupportedNewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *,
                                       const CHAR8 *, const CHAR16 *, const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedSetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *,
                                       const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedGetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *,
                                                   CHAR8 *, UINTN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

HiiStrings::HiiStrings() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.NewString = UnsupportedNewString;
  Table_.Protocol.GetString = GetStringThunk;
  Table_.Protocol.SetString = UnsupportedSetString;
  Table_.Protocol.GetLanguages = UnsupportedGetLanguages;
  Table_.Protocol.GetSecondaryLanguages = UnsupportedGetSecondaryLanguages;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

void HiiStrings::AddString(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const std::string &Language,
                           const std::u16string &Text) {
  Strings_[Key(PackageList, Id, Language)] = Text;
}

void HiiStrings::RemovePackageList(EFI_HII_HANDLE PackageList) {
  for (auto It = Strings_.begin(); It != Strings_.end();) {
    It = std::get<0>(It->first) == PackageList ? Strings_.erase(It) : std::next(It);
  }
}

void HiiStrings::Clear() { Strings_.clear(); }

bool HiiStrings::HasPackageList(EFI_HII_HANDLE PackageList) const {
  for (const auto &[K, V] : Strings_)
    if (std::get<0>(K) == PackageList) return true;
  return false;
}

bool HiiStrings::HasLanguage(EFI_HII_HANDLE PackageList, const std::string &Language) const {
  for (const auto &[K, V] : Strings_)
    if (std::get<0>(K) == PackageList && std::get<2>(K) == Language) return true;
  return false;
}

EFI_STATUS EFIAPI HiiStrings::GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                             EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                             UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HiiStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  EFI_STATUS S = Self->GetString(Language, PackageList, StringId, String, StringSize, StringFontInfo);
  Machine *M = Machine::Current();
  if (M != nullptr && M->TraceOn())
    M->Trace("HiiGetString(%s, %p, %u) = %s", Language != nullptr ? Language : "(null)", PackageList,
             static_cast<unsigned>(StringId), StatusToString(S).c_str());
  return S;
}

EFI_STATUS HiiStrings::GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                 EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  ++GetStringCalls_;
  if (Language == nullptr || StringSize == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;  // no font information is kept
  if (!HasPackageList(PackageList)) return EFI_NOT_FOUND;
  const std::string Tag(Language);
  if (!HasLanguage(PackageList, Tag)) return EFI_INVALID_LANGUAGE;
  auto It = Strings_.find(Key(PackageList, StringId, Tag));
  if (It == Strings_.end()) return EFI_NOT_FOUND;
  const UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, It->second.c_str(), Needed);
  *StringSize = Needed;
  return EFI_SUCCESS;
}

// Like the other platform protocols it stays unnamed, so that boot records list only what drivers
// installed.
void HiiStrings::Install(Machine &M) { M.InstallProtocol(gEfiHiiStringProtocolGuid, Protocol()); }

HiiStrings &Machine::Hii() {
  if (!Hii_) Hii_ = std::make_shared<HiiStrings>();
  return *Hii_;
}

void InstallHiiStrings(Machine &M) { M.Hii().Install(M); }

}  // namespace emu
