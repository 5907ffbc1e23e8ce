/*
 * Stores strings in one sorted map keyed by package list, ID and language, and serves the HII
 * string protocol from it. Because of that key order the strings of a list lie next to each other,
 * and those of one ID next to each other within it; the range scans here depend on this.
 * Languages_ keeps the tags of each list beside the map, and the code that adds or removes strings
 * has to update both. Reads through the protocol match the requested language against those tags,
 * while writes store the tag as given.
 */
#include "emulator/hii_strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <type_traits>

#include "emulator/emulator.h"
#include "platform/hii_language.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI UnsupportedGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *,
                                                   CHAR8 *, UINTN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// The thunks recover the object from This through Self, which works because Protocol sits at
// offset 0 of the table, as asserted below.
HiiStrings::HiiStrings() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.NewString = NewStringThunk;
  Table_.Protocol.GetString = GetStringThunk;
  Table_.Protocol.SetString = SetStringThunk;
  Table_.Protocol.GetLanguages = GetLanguagesThunk;
  Table_.Protocol.GetSecondaryLanguages = UnsupportedGetSecondaryLanguages;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

// Joins the tags with ';' for HiiMatchLanguage: {"en-US", "de-DE"} becomes "en-US;de-DE". The
// result is the tag as the list spells it, ready to be used in a Key, or an empty string when
// nothing matches. The buffer has room for the whole joined list, so a single tag with its NUL
// fits.
std::string MatchLanguage(const std::vector<std::string> &Available, const std::string &Requested) {
  std::string Joined;
  for (const std::string &Tag : Available) Joined += (Joined.empty() ? "" : ";") + Tag;
  std::vector<CHAR8> Tag(Joined.size() + 1);
  return HiiMatchLanguage(Joined.c_str(), Requested.c_str(), Tag.data(), Tag.size()) ? std::string(Tag.data()) : "";
}

void HiiStrings::AddString(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const std::string &Language,
                           const std::u16string &Text) {
  // Replaces the text if the key exists. A tag not yet known to the list is appended below, so
  // Languages keeps the order in which tags were first added.
  Strings_[Key(PackageList, Id, Language)] = Text;
  std::vector<std::string> &L = Languages_[PackageList];
  if (std::find(L.begin(), L.end(), Language) == L.end()) L.push_back(Language);
}

void HiiStrings::AddPackageStrings(EFI_HII_HANDLE PackageList,
                                   const std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> &Strings) {
  // In key order (ID, then language), each inserted right after the one before: a new list's
  // strings go in without a search of the strings already there.
  std::vector<std::pair<EFI_STRING_ID, const std::string *>> Order;
  // Order points at the tags inside Strings instead of copying them; they stay put because the map
  // is not changed here. English strings 1 and 2 with German string 1 sort to (1, de-DE), (1,
  // en-US), (2, en-US).
  for (const auto &[Language, ById] : Strings)
    for (const auto &[Id, Text] : ById) Order.emplace_back(Id, &Language);
  std::sort(Order.begin(), Order.end(), [](const auto &A, const auto &B) {
    return A.first != B.first ? A.first < B.first : *A.second < *B.second;
  });
  auto Hint = Order.empty() ? Strings_.end() : Strings_.lower_bound(Key(PackageList, Order[0].first, *Order[0].second));
  for (const auto &[Id, Language] : Order) {
    // The hint affects speed alone. If the list already has strings in between, the insertion
    // still lands in the right place, and an existing key gets the new text.
    Hint = std::next(Strings_.insert_or_assign(Hint, Key(PackageList, Id, *Language), Strings.at(*Language).at(Id)));
  }
  // This creates the entry even when there is nothing to add, so a list without strings has an
  // empty vector. Languages are appended in tag order, and one without strings is left out.
  std::vector<std::string> &L = Languages_[PackageList];
  for (const auto &[Language, ById] : Strings)
    if (!ById.empty() && std::find(L.begin(), L.end(), Language) == L.end()) L.push_back(Language);
}

std::vector<std::string> HiiStrings::Languages(EFI_HII_HANDLE PackageList) const {
  auto It = Languages_.find(PackageList);
  return It == Languages_.end() ? std::vector<std::string>{} : It->second;
}

std::map<EFI_STRING_ID, std::u16string> HiiStrings::StringsOf(EFI_HII_HANDLE PackageList,
                                                             const std::string &Language) const {
  std::map<EFI_STRING_ID, std::u16string> Out;
  // Language is the last part of the key, so the scan passes over the strings of all languages in
  // the list and filters. The result is sorted by ID, as the skip blocks of an export need.
  for (auto It = Strings_.lower_bound(Key(PackageList, 0, "")); It != Strings_.end() && std::get<0>(It->first) == PackageList;
       ++It)
    if (std::get<2>(It->first) == Language) Out[std::get<1>(It->first)] = It->second;
  return Out;
}

// Takes the exact tag, without language matching. The pointer refers to the stored text: it stays
// valid while other strings are added, and shows a later overwrite of the same key.
const std::u16string *HiiStrings::Find(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id,
                                       const std::string &Language) const {
  auto It = Strings_.find(Key(PackageList, Id, Language));
  return It == Strings_.end() ? nullptr : &It->second;
}

// Erases the list's run of neighbouring keys together with its languages. For an unknown handle
// the range is empty and nothing changes.
void HiiStrings::RemovePackageList(EFI_HII_HANDLE PackageList) {
  auto First = Strings_.lower_bound(Key(PackageList, 0, ""));
  auto Last = First;
  while (Last != Strings_.end() && std::get<0>(Last->first) == PackageList) ++Last;
  Strings_.erase(First, Last);
  Languages_.erase(PackageList);
}

void HiiStrings::Clear() {
  Strings_.clear();
  Languages_.clear();
}

// An entry in Languages_ is not enough, since AddPackageStrings can leave an empty one. A list
// counts as present here once it has a language.
bool HiiStrings::HasPackageList(EFI_HII_HANDLE PackageList) const {
  auto It = Languages_.find(PackageList);
  return It != Languages_.end() && !It->second.empty();
}

bool HiiStrings::HasLanguage(EFI_HII_HANDLE PackageList, const std::string &Language) const {
  return !MatchLanguage(Languages(PackageList), Language).empty();
}

EFI_STATUS EFIAPI HiiStrings::NewStringThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                             EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *,
                                             const EFI_STRING String, const EFI_FONT_INFO *) {
  if (This == nullptr || StringId == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  HiiStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  if (!Self->HasPackageList(PackageList)) return EFI_NOT_FOUND;
  // The new ID is one above the highest in any language, so gaps are not refilled: with IDs 1, 2
  // and 7 in use the next is 8.
  EFI_STRING_ID Highest = 0;
  for (auto It = Self->Strings_.lower_bound(Key(PackageList, 0, ""));
       It != Self->Strings_.end() && std::get<0>(It->first) == PackageList; ++It)
    Highest = std::max(Highest, std::get<1>(It->first));
  // 0xFFFF is the last ID; adding one would wrap to 0, which GetString and SetString reject.
  if (Highest == 0xFFFF) return EFI_OUT_OF_RESOURCES;
  const EFI_STRING_ID Id = static_cast<EFI_STRING_ID>(Highest + 1);
  // Gives the new ID an entry in each language of the list, so that GetString in another language
  // finds it instead of answering EFI_NOT_FOUND. The real text has to be written afterwards, or
  // this loop would overwrite it.
  for (const std::string &L : Self->Languages(PackageList)) Self->AddString(PackageList, Id, L, u"");
  Self->AddString(PackageList, Id, Language, String);
  *StringId = Id;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiStrings::SetStringThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                             EFI_STRING_ID StringId, const CHAR8 *Language, const EFI_STRING String,
                                             const EFI_FONT_INFO *) {
  if (This == nullptr || Language == nullptr || String == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  HiiStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  if (!Self->HasPackageList(PackageList)) return EFI_NOT_FOUND;
  // Finds the first entry of this ID in whatever language. The ID must exist, but not in the given
  // language, so this call can add a translation, and with it a new language, to an existing
  // string.
  auto It = Self->Strings_.lower_bound(Key(PackageList, StringId, ""));
  const bool Known = It != Self->Strings_.end() && std::get<0>(It->first) == PackageList &&
                     std::get<1>(It->first) == StringId;
  if (!Known) return EFI_NOT_FOUND;
  Self->AddString(PackageList, StringId, Language, String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiStrings::GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                CHAR8 *Languages, UINTN *LanguagesSize) {
  if (This == nullptr || LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  HiiStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  if (!Self->HasPackageList(PackageList)) return EFI_NOT_FOUND;
  std::string Joined;
  for (const std::string &L : Self->Languages(PackageList)) Joined += (Joined.empty() ? "" : ";") + L;
  // The size is in bytes and includes the NUL: "en-US;de-DE" needs 12. A null buffer gets the same
  // answer as one that is too small.
  const UINTN Needed = Joined.size() + 1;
  if (*LanguagesSize < Needed || Languages == nullptr) {
    *LanguagesSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, Joined.c_str(), Needed);
  *LanguagesSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiStrings::GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                             EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                             UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HiiStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  // The work is done in GetString so that its many early returns all pass through the trace below.
  EFI_STATUS S = Self->GetString(Language, PackageList, StringId, String, StringSize, StringFontInfo);
  Machine *M = Machine::Current();
  if (M != nullptr && M->TraceOn())
    M->Trace("HiiGetString(%s, %p, %u) = %s", Language != nullptr ? Language : "(null)", PackageList,
             static_cast<unsigned>(StringId), StatusToString(S).c_str());
  return S;
}

EFI_STATUS HiiStrings::GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                 EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  // Counts failed calls and size queries as well, as it comes before the argument checks.
  ++GetStringCalls_;
  if (Language == nullptr || StringSize == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  // A null String is accepted as a size query with *StringSize 0. Needed is at least 2 bytes, so
  // such a call leaves through EFI_BUFFER_TOO_SMALL and does not reach the copy.
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;  // no font information is kept
  if (!HasPackageList(PackageList)) return EFI_NOT_FOUND;
  const std::string Tag = MatchLanguage(Languages(PackageList), Language);
  if (Tag.empty()) return EFI_INVALID_LANGUAGE;
  auto It = Strings_.find(Key(PackageList, StringId, Tag));
  // The language is settled before the ID is looked up. A string missing in the matched language
  // is not found, even if another language of the list has it.
  if (It == Strings_.end()) return EFI_NOT_FOUND;
  // Counts bytes with the NUL, so "Boot" needs (4 + 1) * 2 = 10.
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

// Created on first use, so strings can be added before the protocol is installed; Install itself
// clears nothing.
HiiStrings &Machine::Hii() {
  if (!Hii_) Hii_ = std::make_shared<HiiStrings>();
  return *Hii_;
}

void InstallHiiStrings(Machine &M) { M.Hii().Install(M); }

}  // namespace emu
